// Console keys on POSIX terminals: the terminal is switched to reading key by
// key without echo on first use and restored at exit. Escape sequences of
// function and cursor keys become the two-code form the console expects: 0,
// then the key's code as conio gives it on Windows.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cstdlib>
#include <deque>
#include <map>
#include <string>

#include "bootloader/console_keys.h"

namespace msg {
namespace {

termios saved_termios;
bool termios_changed = false;

void restore_terminal() {
  if (termios_changed) tcsetattr(STDIN_FILENO, TCSANOW, &saved_termios);
}

// A program ended by a signal (Ctrl-C while waiting for a converter, say)
// must not leave the terminal without echo: put it back, then let the signal
// do what it did before.
constexpr int restored_signals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
struct sigaction previous_actions[sizeof restored_signals / sizeof restored_signals[0]];

void restore_and_reraise(int sig) {
  restore_terminal();
  for (std::size_t i = 0; i < std::size(restored_signals); ++i)
    if (restored_signals[i] == sig) sigaction(sig, &previous_actions[i], nullptr);
  raise(sig);
}

void restore_terminal_on_signals() {
  for (std::size_t i = 0; i < std::size(restored_signals); ++i) {
    struct sigaction action {};
    action.sa_handler = restore_and_reraise;
    sigemptyset(&action.sa_mask);
    sigaction(restored_signals[i], &action, &previous_actions[i]);
  }
}

// Sequences that xterm-like terminals and the Linux console send.
const std::map<std::string, std::pair<int, int>>& sequences() {
  static const std::map<std::string, std::pair<int, int>> table = {
      {"\x1bOP", {0, 59}},    {"\x1bOQ", {0, 60}},    {"\x1bOR", {0, 61}},    {"\x1bOS", {0, 62}},
      {"\x1b[11~", {0, 59}},  {"\x1b[12~", {0, 60}},  {"\x1b[13~", {0, 61}},  {"\x1b[14~", {0, 62}},
      {"\x1b[15~", {0, 63}},  {"\x1b[17~", {0, 64}},  {"\x1b[18~", {0, 65}},  {"\x1b[19~", {0, 66}},
      {"\x1b[20~", {0, 67}},  {"\x1b[21~", {0, 68}},  {"\x1b[[A", {0, 59}},   {"\x1b[[B", {0, 60}},
      {"\x1b[[C", {0, 61}},   {"\x1b[[D", {0, 62}},   {"\x1b[[E", {0, 63}},   {"\x1b[A", {0, 72}},
      {"\x1b[B", {0, 80}},  {"\x1b[C", {0, 77}},  {"\x1b[D", {0, 75}},  {"\x1b[H", {0, 71}},
      {"\x1b[F", {0, 79}},  {"\x1b[2~", {0, 82}}, {"\x1b[3~", {0, 83}}, {"\x1b[5~", {0, 73}},
      {"\x1b[6~", {0, 81}},
  };
  return table;
}

class PosixKeys : public ConsoleKeys {
 public:
  bool kbhit() override {
    fill(0);
    return !keys_.empty();
  }

  int getch() override {
    while (keys_.empty() && !eof_) fill(-1);
    if (keys_.empty()) return ' ';
    int k = keys_.front();
    keys_.pop_front();
    return k;
  }

 private:
  void raw_mode() {
    if (setup_) return;
    setup_ = true;
    if (!isatty(STDIN_FILENO) || tcgetattr(STDIN_FILENO, &saved_termios) != 0) return;
    termios t = saved_termios;
    t.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
    // Enter as the carriage return it is: the relay passes it to the modem,
    // which ends a command on CR.
    t.c_iflag &= ~static_cast<tcflag_t>(ICRNL);
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    if (tcsetattr(STDIN_FILENO, TCSANOW, &t) == 0) {
      termios_changed = true;
      std::atexit(restore_terminal);
      restore_terminal_on_signals();
    }
  }

  // Reads what is waiting (or waits up to timeout_ms; -1 without limit).
  bool read_some(int timeout_ms) {
    pollfd p{STDIN_FILENO, POLLIN, 0};
    if (eof_ || poll(&p, 1, timeout_ms) <= 0) return false;
    char buf[64];
    ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
    if (n <= 0) {
      eof_ = true;
      return false;
    }
    pending_.append(buf, static_cast<std::size_t>(n));
    return true;
  }

  void fill(int timeout_ms) {
    raw_mode();
    if (!read_some(timeout_ms) && pending_.empty()) return;
    // An escape sequence arrives in one burst; give its tail a moment.
    if (!pending_.empty() && pending_.back() == '\x1b') read_some(30);
    while (!pending_.empty()) {
      if (pending_[0] != '\x1b' || pending_.size() == 1) {
        keys_.push_back(static_cast<unsigned char>(pending_[0]));
        pending_.erase(0, 1);
        continue;
      }
      std::size_t taken = 0;
      for (const auto& [seq, codes] : sequences()) {
        if (pending_.compare(0, seq.size(), seq) == 0) {
          keys_.push_back(codes.first);
          keys_.push_back(codes.second);
          taken = seq.size();
          break;
        }
      }
      if (!taken) {  // a lone Esc, or a sequence we do not know: pass it on as it came
        keys_.push_back(27);
        taken = 1;
      }
      pending_.erase(0, taken);
    }
  }

  bool setup_ = false;
  bool eof_ = false;
  std::string pending_;
  std::deque<int> keys_;
};

}  // namespace

std::shared_ptr<ConsoleKeys> make_platform_console_keys() {
  if (fcntl(STDIN_FILENO, F_GETFD) != -1) return std::make_shared<PosixKeys>();
  return nullptr;
}

}  // namespace msg
