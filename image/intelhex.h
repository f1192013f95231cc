#pragma once
// Intel HEX (INHX32) files: reading into an image dictionary, writing one out.
// Malformed records raise intelhex::HexError; a file that cannot be opened
// gives no result.

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "image/image.h"

namespace intelhex {

class HexError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

std::string hex_string(const std::vector<std::uint8_t>& data);

// The checksum of `data`; raises the checksum error when `crc` is given and differs.
std::uint8_t crc_hex(const std::vector<std::uint8_t>& data, std::optional<std::uint8_t> crc = std::nullopt);

// One record without its mark and line end: (new current address, row).
std::pair<std::optional<std::uint32_t>, std::optional<image::Row>> parse_hex(std::optional<std::uint32_t> address,
                                                                             std::string_view record);

std::optional<image::ImageDict> read_intelhex(const std::string& filename, std::uint32_t startaddress = 0,
                                              std::uint32_t endaddress = 0xFFFFFF);

std::string write_intelhex(const image::ImageDict& mem);

}  // namespace intelhex
