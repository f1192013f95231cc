#pragma once
// What the tests that run the log console against the simulated unit share:
// the main log's lines, and a bounded wait for what the unit and the
// console do in real time.

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <system_error>
#include <vector>

#include "util/clock.h"

namespace unit_logs {

// The main log's lines under `dir`/velmor-logs, with their time stamps cut off.
inline std::vector<std::string> main_log(const std::filesystem::path& dir) {
  std::vector<std::string> lines;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(dir / "velmor-logs", ec)) {
    if (entry.path().filename().string().find("signal-info") != std::string::npos) continue;
    std::ifstream in(entry.path());
    for (std::string line; std::getline(in, line);) lines.push_back(line.substr(line.find(' ') + 1));
  }
  return lines;
}

// True once `done` holds; false when `limit` seconds passed first.
inline bool eventually(const std::function<bool()>& done, double limit = 20.0) {
  for (const double until = util::now() + limit; !done();) {
    if (util::now() > until) return false;
    util::sleep(0.02);
  }
  return true;
}

}  // namespace unit_logs
