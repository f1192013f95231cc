#include "platform/conio_keys.h"

namespace platform {
namespace {

constexpr int LEAD_FUNCTION = 0x00;  // F1-F10 and others
constexpr int LEAD_EXTENDED = 0xE0;  // cursor block, F11, F12

}  // namespace

bool ConioKeys::kbhit() { return second_.has_value() || source_.kbhit(); }

int ConioKeys::getch() {
  if (second_) {
    const int code = *second_;
    second_.reset();
    return code;
  }
  const int code = source_.getch();
  if (code != LEAD_FUNCTION && code != LEAD_EXTENDED) return code;
  // conio has both codes of the key at hand once the first is read.
  second_ = source_.getch();
  return 0;
}

}  // namespace platform
