// Console keys on POSIX terminals: the terminal is switched to reading key by
// key without echo on first use and restored at exit. The terminal's saved
// settings live here, the one place that saves and restores them
// (platform/terminal.h). Escape sequences of
// function and cursor keys become the two-code form the console expects
// (platform/terminal_keys.h).
//
// A stop signal (Ctrl-C among them) is not handled here: the program's one
// stop path asks the console to end, and the console's way out, like every
// other, puts the terminal back.

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <mutex>

#include "platform/console_keys.h"
#include "platform/terminal.h"
#include "platform/terminal_keys.h"

namespace platform {
namespace {

std::mutex saving;
termios saved_termios;
int saved_fd = -1;
std::atomic<bool> saved{false};

void restore_at_exit() { restore_terminal(); }

class PosixKeys : public ConsoleKeys {
 public:
  PosixKeys(int fd, int lone_esc_ms) : fd_(fd), lone_esc_ms_(lone_esc_ms) {}

  bool kbhit() override {
    fill(0);
    return !decoder_.keys().empty();
  }

  int getch() override {
    while (decoder_.keys().empty() && !eof_) fill(-1);
    auto& keys = decoder_.keys();
    if (keys.empty()) return ' ';
    int k = keys.front();
    keys.pop_front();
    return k;
  }

 private:
  void raw_mode() {
    if (setup_) return;
    setup_ = true;
    termios t;
    if (!save_terminal(fd_) || tcgetattr(fd_, &t) != 0) return;
    t.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
    // Enter as the carriage return it is: the relay passes it to the modem,
    // which ends a command on CR. Ctrl-S and Ctrl-Q are keys, not a pause of
    // the program's output: a paused terminal would stop the console's
    // logging along with its screen.
    t.c_iflag &= ~static_cast<tcflag_t>(ICRNL | IXON);
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    static std::once_flag at_exit;
    if (tcsetattr(fd_, TCSANOW, &t) == 0) std::call_once(at_exit, [] { std::atexit(restore_at_exit); });
  }

  // Reads what is waiting (or waits up to timeout_ms; -1 without limit).
  bool read_some(int timeout_ms) {
    pollfd p{fd_, POLLIN, 0};
    if (eof_ || poll(&p, 1, timeout_ms) <= 0) return false;
    char buf[64];
    ssize_t n = ::read(fd_, buf, sizeof buf);
    if (n <= 0) {
      // End of input, or a terminal that was hung up (its window closed).
      eof_ = true;
      return false;
    }
    decoder_.feed(std::string_view(buf, static_cast<std::size_t>(n)));
    return true;
  }

  void fill(int timeout_ms) {
    raw_mode();
    read_some(timeout_ms);
    // A sequence comes in one burst: wait a moment for its tail, and take a
    // held ESC for the Esc key only when nothing follows.
    while (decoder_.pending()) {
      if (!read_some(lone_esc_ms_)) decoder_.expire();
    }
  }

  int fd_;
  int lone_esc_ms_;
  bool setup_ = false;
  bool eof_ = false;
  platform::TerminalKeyDecoder decoder_;
};

}  // namespace

bool save_terminal(int fd) {
  std::lock_guard lock(saving);
  if (saved) return saved_fd == fd;
  if (!isatty(fd) || tcgetattr(fd, &saved_termios) != 0) return false;
  saved_fd = fd;
  saved = true;
  return true;
}

void restore_terminal() {
  if (saved) tcsetattr(saved_fd, TCSANOW, &saved_termios);
}

std::shared_ptr<ConsoleKeys> make_fd_console_keys(int fd, int lone_esc_ms) {
  return std::make_shared<PosixKeys>(fd, lone_esc_ms);
}

std::shared_ptr<ConsoleKeys> make_platform_console_keys() {
  if (fcntl(STDIN_FILENO, F_GETFD) != -1) return make_fd_console_keys(STDIN_FILENO);
  return nullptr;
}

}  // namespace platform
