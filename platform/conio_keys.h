#pragma once
// Console keys on top of conio's codes (_kbhit and _getch on Windows).
//
// conio hands out a function or cursor key as two codes: 0x00 or 0xE0, then
// the key's code. The console expects 0 then the key's code for both (see
// platform/console_keys.h), so the 0xE0 lead becomes 0. The source of codes
// is given in, so the translation runs and is tested on every platform.
//
// Threading: not thread-safe: one thread at a time reads keys from one object.

#include <functional>
#include <optional>

#include "platform/console_keys.h"

namespace platform {

struct ConioSource {
  std::function<bool()> kbhit;  // a code is waiting
  std::function<int()> getch;   // the next code, waiting for one if need be
};

class ConioKeys : public platform::ConsoleKeys {
 public:
  explicit ConioKeys(ConioSource source) : source_(std::move(source)) {}
  bool kbhit() override;
  int getch() override;

 private:
  ConioSource source_;
  std::optional<int> second_;  // the key code of a two-code key whose lead was handed out
};

}  // namespace platform
