#pragma once
// Processes: running an external program, and the end of the program's own
// process. Both live in the same per-platform file.
//
// Threading: process::run may be called from several threads at once, each
// for its own child. save_console_state once on the main thread before any
// other thread starts; end_process then from any thread (only the programs'
// main and their stop-signal actions call it).

#include <optional>
#include <string>
#include <utility>
#include <vector>

// Running an external program with a fixed argument list, never through a
// shell, and capturing what it prints. The child reads nothing: its standard
// input is the null device.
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

// The end of the program's own process.
namespace platform {

// Remembers the terminal settings that end_process gives back (saved with
// platform::save_terminal, the one place that keeps them).
void save_console_state();

// Ends the process at once with `status`, after flushing the output streams
// and giving the terminal back its settings. No destructors of program-wide
// objects run: a worker blocked in a pass may still be using them.
[[noreturn]] void end_process(int status);

}  // namespace platform
