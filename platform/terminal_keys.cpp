#include "platform/terminal_keys.h"

#include <algorithm>
#include <vector>

namespace platform {
namespace {

constexpr char ESC = '\x1b';
// Longer than any key's sequence: what goes on beyond it is not a key.
constexpr std::size_t LONGEST_SEQUENCE = 32;

// conio's second codes.
constexpr int F1 = 59, F11 = 133, F12 = 134;
constexpr int HOME = 71, UP = 72, PAGE_UP = 73, LEFT = 75, RIGHT = 77, END = 79, DOWN = 80, PAGE_DOWN = 81,
              INSERT = 82, DELETE = 83, SHIFT_TAB = 15;

// The parameters of a sequence: "1;5" gives {1, 5}; empty ones count as 1.
std::vector<int> numbers(std::string_view params) {
  std::vector<int> out;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = params.find(';', start);
    const std::string_view part = params.substr(start, end == std::string_view::npos ? end : end - start);
    int value = 0;
    for (char c : part) value = c >= '0' && c <= '9' ? std::min(value * 10 + (c - '0'), 9999) : value;
    out.push_back(part.empty() ? 1 : value);
    if (end == std::string_view::npos) return out;
    start = end + 1;
  }
}

int tilde_key(int n) {
  switch (n) {
    case 1: case 7: return HOME;  // tmux and the Linux console; rxvt
    case 2: return INSERT;
    case 3: return DELETE;
    case 4: case 8: return END;
    case 5: return PAGE_UP;
    case 6: return PAGE_DOWN;
    case 11: case 12: case 13: case 14: case 15: return F1 + (n - 11);
    case 17: case 18: case 19: case 20: case 21: return F1 + 5 + (n - 17);
    case 23: return F11;
    case 24: return F12;
    default: return -1;
  }
}

int letter_key(char final) {
  switch (final) {
    case 'A': return UP;
    case 'B': return DOWN;
    case 'C': return RIGHT;
    case 'D': return LEFT;
    case 'H': return HOME;
    case 'F': return END;
    case 'Z': return SHIFT_TAB;
    case 'P': case 'Q': case 'R': case 'S': return F1 + (final - 'P');
    default: return -1;
  }
}

// The console's code for a whole sequence (after ESC), -1 when it has none.
// Keys with Shift, Alt or Ctrl held (a second parameter above 1, or rxvt's
// "$", "^" and "@" finals) are keys of their own: none of them may act as
// the plain key.
int key_of(char introducer, std::string_view params, char final) {
  const auto n = numbers(params);
  if (n.size() > 1 && n[1] > 1) return -1;
  if (final == '~') return introducer == '[' ? tilde_key(n[0]) : -1;
  if (introducer == 'O' && !params.empty()) return -1;  // old xterm's modified keys: ESC O 2 P
  return letter_key(final);
}

struct Parsed {
  std::size_t used = 0;  // 0: more bytes are needed
  int key = -1;          // the console's second code, -1 for nothing
  bool esc = false;      // the Esc key itself
};

// One sequence at the start of `s` after the introducer at s[0] ('[' or 'O').
Parsed sequence(std::string_view s, bool complete) {
  const char introducer = s[0];
  if (introducer == '[' && s.size() >= 2 && s[1] == '[') {  // Linux console F1-F5: "[[A" ... "[[E"
    if (s.size() < 3) return {complete ? s.size() : 0};
    return {3, s[2] >= 'A' && s[2] <= 'E' ? F1 + (s[2] - 'A') : -1};
  }
  std::size_t i = 1;
  while (i < s.size() && s[i] >= 0x30 && s[i] <= 0x3F) ++i;  // parameters
  const std::string_view params = s.substr(1, i - 1);
  // rxvt ends Shift-modified keys with "$"; elsewhere it is an intermediate.
  if (i < s.size() && s[i] == '$' && !params.empty()) return {i + 1, -1};
  while (i < s.size() && s[i] >= 0x20 && s[i] <= 0x2F) ++i;  // intermediates
  if (i >= s.size()) return {complete || s.size() >= LONGEST_SEQUENCE ? s.size() : 0};
  const char final = s[i];
  if (final < 0x40 || final > 0x7E) return {i};  // broken off: drop what came, keep the byte
  return {i + 1, key_of(introducer, params, final)};
}

// What starts at `s` (s[0] is ESC).
Parsed escape(std::string_view s, bool complete) {
  if (s.size() == 1) return complete ? Parsed{1, -1, true} : Parsed{};
  const char next = s[1];
  if (next == '[' || next == 'O') {
    Parsed p = sequence(s.substr(1), complete);
    if (p.used) ++p.used;
    return p;
  }
  if (next == ESC) {
    // ESC ESC "[" ...: the Alt-modified form of a key; ESC ESC otherwise:
    // Esc pressed, and another ESC to look at.
    if (s.size() == 2) return complete ? Parsed{1, -1, true} : Parsed{};
    if (s[2] == '[' || s[2] == 'O') {
      Parsed p = sequence(s.substr(2), complete);
      return p.used ? Parsed{p.used + 2, -1} : p;
    }
    return {1, -1, true};
  }
  return {2, -1};  // Alt with a key: ESC x
}

}  // namespace

void TerminalKeyDecoder::feed(std::string_view bytes) {
  held_.append(bytes);
  decode(false);
}

void TerminalKeyDecoder::expire() { decode(true); }

void TerminalKeyDecoder::decode(bool complete) {
  std::size_t at = 0;
  while (at < held_.size()) {
    const auto byte = static_cast<unsigned char>(held_[at]);
    if (byte != static_cast<unsigned char>(ESC)) {
      if (byte != 0 && byte < 0x80) keys_.push_back(byte);
      ++at;
      continue;
    }
    const Parsed p = escape(std::string_view(held_).substr(at), complete);
    if (!p.used) break;
    if (p.esc) keys_.push_back(27);
    if (p.key >= 0) {
      keys_.push_back(0);  // the lead code of a two-code key
      keys_.push_back(p.key);
    }
    at += p.used;
  }
  held_.erase(0, at);
}

}  // namespace platform
