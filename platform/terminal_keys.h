#pragma once
// Keys as terminals send them, turned into the codes the console reads.
//
// A terminal sends a function, cursor or Alt-modified key as an escape
// sequence: ESC, then "[" or "O" with parameters and one final character
// (xterm, tmux, rxvt), "[[" and a letter (F1-F5 on the Linux console), or
// just one more character (Alt-x). Each sequence is taken whole: keys the
// console knows become its two-code form (0, then the code conio gives on
// Windows: F1 59 ... F10 68, F11 133, F12 134, Home 71, Up 72 ...), the rest
// are dropped, so that no part of one can pass for Esc or for digits meant
// for the unit. ESC alone is the Esc key only when nothing follows it: the
// reader that feeds the decoder calls expire() once nothing more came within
// its wait.
//
// Bytes above 127 (UTF-8 text, 8-bit meta keys) and NUL are dropped too: the
// console has no key among them, and 224 or 0 would pass for a lead code.
//
// Threading: not thread-safe: one reader feeds one decoder, on one thread at
// a time. make_fd_console_keys may be called from any thread.

#include <deque>
#include <memory>
#include <string>
#include <string_view>

#include "platform/console_keys.h"

namespace platform {

class TerminalKeyDecoder {
 public:
  // Decodes what can be decoded; an unfinished sequence is held back.
  void feed(std::string_view bytes);
  // True while an unfinished escape sequence waits for its next bytes.
  bool pending() const { return !held_.empty(); }
  // Nothing more came: a held ESC is the Esc key, a held partial sequence
  // (or Alt-[ / Alt-O) is dropped.
  void expire();
  // The decoded codes, oldest first; the caller takes them from the front.
  std::deque<int>& keys() { return keys_; }

 private:
  void decode(bool complete);

  std::string held_;
  std::deque<int> keys_;
};

// How long a lone ESC waits for the rest of a sequence. A terminal sends a
// sequence in one write; over a slow link (ssh) its pieces still come well
// within this.
inline constexpr int LONE_ESC_WAIT_MS = 40;

}  // namespace platform

namespace platform {

// POSIX: console keys read from `fd` (the terminal, or a pipe in tests),
// decoded as above; a lone ESC waits `lone_esc_ms` for a continuation. When
// `fd` is a terminal it is switched to key-by-key reading without echo and
// without XON/XOFF on first use (its settings saved first, see
// platform/terminal.h), and put back at exit.
std::shared_ptr<ConsoleKeys> make_fd_console_keys(int fd, int lone_esc_ms = LONE_ESC_WAIT_MS);

}  // namespace platform
