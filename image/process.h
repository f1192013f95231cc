#pragma once
// Running an external program with a fixed argument list, never through a
// shell, and capturing what it prints. The child reads nothing: its standard
// input is the null device.

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace process {

struct Options {
  std::string cwd;                                          // empty: the caller's working directory
  std::vector<std::pair<std::string, std::string>> env;     // set (or, with an empty value, unset) for the child
  double timeout = 60.0;                                    // seconds until the child is killed
};

struct Result {
  int exit_status = -1;  // the exit status, or -1 when the child was ended by a signal
  bool timed_out = false;
  std::string out;
  std::string err;
};

// argv[0] is looked up on PATH. No result when the program cannot be started.
std::optional<Result> run(const std::vector<std::string>& argv, const Options& options = {});

}  // namespace process
