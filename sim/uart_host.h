#pragma once
// A host wired straight to the unit's UART, as through an FTDI adapter, in
// place of the converter: its end of the line runs at the speed the host
// set, and bytes cross only when that speed matches the unit's.

#include <cstddef>
#include <cstdint>

namespace sim {

// Bytes the host's serial driver holds toward the unit before its writes wait.
inline constexpr std::size_t UART_HOST_TX_BUFFER = 4096;

class UartHost {
 public:
  virtual ~UartHost() = default;
  // One byte that reached the host's end of the line, already garbled when
  // the two ends run different speeds. Called on the simulation thread with
  // the unit's lock held: it must not block or call back into the unit.
  virtual void from_unit(std::uint8_t byte) = 0;
};

}  // namespace sim
