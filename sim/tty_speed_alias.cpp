// One speed that stands for another on the pseudo-terminal (see tty_speed.h).
#include <atomic>
#include <cstdint>

#include "sim/tty_speed.h"

namespace sim {
namespace {

// Both halves in one word, so that a reader never sees half a change.
std::atomic<std::uint64_t> alias{0};

}  // namespace

void alias_tty_baudrate(int seen, int meant) {
  alias = static_cast<std::uint64_t>(static_cast<std::uint32_t>(seen)) << 32 | static_cast<std::uint32_t>(meant);
}

int unalias_tty_baudrate(int baudrate) {
  const std::uint64_t a = alias.load();
  const int seen = static_cast<int>(a >> 32), meant = static_cast<int>(a & 0xFFFFFFFFu);
  return seen != 0 && baudrate == seen ? meant : baudrate;
}

}  // namespace sim
