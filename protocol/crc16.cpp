/*
 * Computes the checksum bit by bit without a table, folding each byte into the register's high
 * half, top bit first.
 */
#include "protocol/crc16.h"

namespace crc16 {

std::uint16_t crc16_value(std::span<const std::uint8_t> data) {
  std::uint16_t reg = 0;
  for (std::uint8_t byte : data) {
    reg ^= static_cast<std::uint16_t>(byte << 8);
    for (int i = 0; i < 8; ++i)
      reg = (reg & 0x8000) ? static_cast<std::uint16_t>((reg << 1) ^ 0x1021) : static_cast<std::uint16_t>(reg << 1);
  }
  return reg;
}

}  // namespace crc16
