#pragma once
// CRC-16/XMODEM over a bootloader payload: polynomial 0x1021, initial value 0,
// no reflection, no final XOR.
//
// Threading: no state; the functions may be called from any thread.

#include <array>
#include <cstdint>
#include <span>

namespace crc16 {

std::uint16_t crc16_value(std::span<const std::uint8_t> data);

// The two bytes as they go on the wire: low byte, then high byte.
inline std::array<std::uint8_t, 2> crc16(std::span<const std::uint8_t> data) {
  std::uint16_t c = crc16_value(data);
  return {static_cast<std::uint8_t>(c & 0xFF), static_cast<std::uint8_t>(c >> 8)};
}

}  // namespace crc16
