#pragma once
// A host wired straight to the unit's UART, as through an FTDI adapter, in
// place of the converter: its end of the line runs at the speed the host
// set, and bytes cross only when that speed matches the unit's.
//
// Threading: from_unit runs on the unit's simulation thread with the unit's
// lock held; garble may be called from any thread.

#include <cstddef>
#include <cstdint>

namespace sim {

// Bytes the host's serial driver holds toward the unit before its writes wait.
inline constexpr std::size_t UART_HOST_TX_BUFFER = 4096;

// What a receiver makes of a byte sent at another speed: never the byte sent,
// and never plain ASCII, so no text or frame byte can come out of a mismatch.
std::uint8_t garble(std::uint8_t byte, int tx_divisor, int rx_divisor);

class UartHost {
 public:
  virtual ~UartHost() = default;
  // One byte that reached the host's end of the line, as sent, with the
  // divisor of the speed it was sent at: the host's end garbles it (garble)
  // unless it runs that speed when it takes the byte, so that a speed the
  // host has just set counts even before the unit hears of it. Called on the
  // simulation thread with the unit's lock held: it must not block or call
  // back into the unit.
  virtual void from_unit(std::uint8_t byte, int tx_divisor) = 0;
};

}  // namespace sim
