#pragma once
// What the tests that run the log console against the simulated unit share:
// the main log's lines, and a bounded wait for what the unit and the
// console do in real time, which looks again whenever the trace or the logs
// change.

#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "util/trace.h"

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

// Wakes a waiting test when something it looks at may have changed: a line
// traced, or a file made or written in `dir` or its velmor-logs folder. While
// it lives, what is traced also goes on to the sink that was there before.
class Changes {
 public:
  explicit Changes(std::filesystem::path dir) : dir_(std::move(dir)) {
    files_ = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (::pipe2(traced_, O_CLOEXEC | O_NONBLOCK) != 0) traced_[0] = traced_[1] = -1;
    watch();
    const int wake = traced_[1];
    previous_ = trace::wrap_sink([wake](trace::Sink previous) -> trace::Sink {
      return [previous = std::move(previous), wake](std::string_view text) {
        if (previous) previous(text);
        if (wake >= 0) (void)!::write(wake, "t", 1);
      };
    });
  }
  ~Changes() {
    trace::set_sink(std::move(previous_));
    for (int fd : {files_, traced_[0], traced_[1]})
      if (fd >= 0) ::close(fd);
  }
  Changes(const Changes&) = delete;
  Changes& operator=(const Changes&) = delete;

  // Until the next change, at most `milliseconds`.
  void wait(int milliseconds) {
    pollfd fds[2] = {{files_, POLLIN, 0}, {traced_[0], POLLIN, 0}};
    if (::poll(fds, 2, milliseconds) <= 0) return;
    char drained[4096];
    for (const auto& f : fds)
      if (f.fd >= 0 && (f.revents & POLLIN))
        while (::read(f.fd, drained, sizeof drained) > 0) {
        }
    watch();  // the logs folder may have just been made
  }

 private:
  void watch() {
    if (files_ < 0) return;
    constexpr std::uint32_t what = IN_CREATE | IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_TO | IN_DELETE;
    ::inotify_add_watch(files_, dir_.c_str(), what);
    ::inotify_add_watch(files_, (dir_ / "velmor-logs").c_str(), what);
  }

  std::filesystem::path dir_;
  int files_ = -1;
  int traced_[2] = {-1, -1};
  trace::Sink previous_;
};

// True once `done` holds, looked at again at each change of the trace or of
// the logs under `dir`; false when `limit` seconds passed first.
inline bool eventually(const std::filesystem::path& dir, const std::function<bool()>& done, double limit = 20.0) {
  Changes changes(dir);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(limit);
  while (!done()) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    changes.wait(static_cast<int>(left.count()));
  }
  return true;
}

}  // namespace unit_logs
