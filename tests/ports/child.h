#pragma once
// The real programs as child processes: velmor-unit-sim and velmor-dev, with
// their output in files of a temporary folder, waited for with a limit.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <functional>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "image/image.h"
#include "image/intelhex.h"
#include "util/posix_fd.h"

namespace ports_test {

namespace fs = std::filesystem;

struct TempDir {
  fs::path path;
  TempDir() {
    path = fs::temp_directory_path() / ("velmor-ports-" + std::to_string(::getpid()) + "-" + std::to_string(counter()++));
    fs::remove_all(path);
    fs::create_directories(path);
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  static int& counter() {
    static int n = 0;
    return n;
  }
};

inline std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

template <class TimePoint>
int milliseconds_until(TimePoint deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  return static_cast<int>(std::max<std::chrono::milliseconds::rep>(0, left.count()));
}

// True once `done` holds, looking again each time something in `dir` changes
// (a file made, written, renamed or removed there); false when `seconds`
// passed first.
inline bool when_changed(const fs::path& dir, double seconds, const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  const int changes = ::inotify_init1(IN_CLOEXEC);
  if (changes < 0) return done();
  ::inotify_add_watch(changes, dir.c_str(),
                      IN_CREATE | IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_TO | IN_ATTRIB | IN_DELETE);
  bool held = false;
  while (!(held = done())) {
    const int left = milliseconds_until(deadline);
    if (left <= 0) break;
    pollfd p{changes, POLLIN, 0};
    if (::poll(&p, 1, left) > 0) {
      char events[4096];
      (void)!::read(changes, events, sizeof events);
    }
  }
  ::close(changes);
  return held;
}

class Child {
 public:
  // Runs `args` in `dir` with standard output and error in dir/NAME.out and
  // dir/NAME.err. Standard input is a pipe the child never sees closed while
  // the Child lives, so a program that waited for Enter would hang visibly.
  Child(const fs::path& dir, const std::string& name, std::vector<std::string> args,
        std::map<std::string, std::string> env = {})
      : out_(dir / (name + ".out")), err_(dir / (name + ".err")) {
    int in[2];
    if (!util::make_pipe(in)) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], STDIN_FILENO);
      int o = ::open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      int e = ::open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::dup2(o, STDOUT_FILENO);
      ::dup2(e, STDERR_FILENO);
      if (::chdir(dir.c_str()) != 0) ::_exit(126);
      for (const auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    ::close(in[0]);
    stdin_ = in[1];
  }
  ~Child() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (stdin_ >= 0) ::close(stdin_);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // The exit status, 128 + signal when killed, or -1 when still running after `seconds`.
  int wait(double seconds) {
    if (pid_ <= 0) return status_;
    // A process descriptor turns readable when the child ends.
    const int ended = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
    if (ended >= 0) {
      pollfd p{ended, POLLIN, 0};
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
      while (::poll(&p, 1, milliseconds_until(deadline)) < 0 && errno == EINTR) {
      }
      ::close(ended);
    }
    int st = 0;
    if (::waitpid(pid_, &st, WNOHANG) != pid_) return -1;
    pid_ = 0;
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return status_;
  }
  // Sends `sig` and goes on at once.
  bool signal(int sig) { return pid_ > 0 && ::kill(pid_, sig) == 0; }
  // True while a signal sent to the process waits to be taken (Linux).
  bool signal_waits(int sig) const {
    std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
    for (std::string line; std::getline(status, line);)
      if (line.rfind("ShdPnd:", 0) == 0 || line.rfind("SigPnd:", 0) == 0)
        if (std::stoull(line.substr(7), nullptr, 16) & (1ull << (sig - 1))) return true;
    return false;
  }
  int stop(int sig = SIGTERM) {
    if (pid_ > 0) ::kill(pid_, sig);
    return wait(10.0);
  }
  // Writes `text` to the child's standard input (the keys of a console).
  bool send(std::string_view text) {
    return stdin_ >= 0 && ::write(stdin_, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  }
  std::string out() const { return read_file(out_); }
  std::string err() const { return read_file(err_); }
  // Waits until standard output or error holds `text`.
  bool shows(const std::string& text, double seconds) const {
    return when_changed(out_.parent_path(), seconds, [&] {
      return out().find(text) != std::string::npos || err().find(text) != std::string::npos;
    });
  }

 private:
  fs::path out_, err_;
  pid_t pid_ = -1;
  int stdin_ = -1;
  int status_ = -1;
};

inline bool appears(const fs::path& p, double seconds) {
  return when_changed(p.parent_path(), seconds, [&] { return fs::exists(p); });
}

// Application-area bytes of `hex` that `flash` (the simulator's dump) does not hold.
inline std::size_t differences(const fs::path& hex, const fs::path& flash) {
  auto want = intelhex::read_intelhex(hex.string(), image::APP_START, image::APP_END);
  auto got = intelhex::read_intelhex(flash.string(), image::APP_START, image::APP_END);
  if (!want || !got || want->empty()) return static_cast<std::size_t>(-1);
  const auto a = image::convert_dict_to_memory(*want).memory;
  const auto b = image::convert_dict_to_memory(*got).memory;
  std::size_t n = 0;
  for (std::size_t i = image::APP_START; i <= image::APP_END; ++i) n += a[i] != b[i];
  return n;
}

}  // namespace ports_test
