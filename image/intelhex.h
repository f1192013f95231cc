#pragma once
// Intel HEX (INHX32) files: reading into an image dictionary, writing one out.
// Malformed records raise intelhex::HexError; a file that cannot be opened
// gives no result.
//
// Extended linear address records carry all 32 address bits through to the
// rows, so data placed at 16 MB and above never lands on low memory; the
// default reading range still keeps only rows below 0x1000000.
//
// Threading: no shared state; the functions may be called from any thread,
// each on its own image and file.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "image/image.h"

namespace intelhex {

// what() is the message, followed by " in line N" when the error comes from a
// file or text read line by line.
class HexError : public std::runtime_error {
 public:
  explicit HexError(const std::string& message);
  HexError(const std::string& message, std::size_t line);

  // The message alone, without the line.
  const std::string& message() const { return message_; }
  // 1-based line of the offending record, when known.
  std::optional<std::size_t> line() const { return line_; }

 protected:
  HexError(std::string what, std::string message, std::optional<std::size_t> line);

 private:
  std::string message_;
  std::optional<std::size_t> line_;
};

// A file whose last record is no end-of-file record: cut short, or still
// being written. A last line that breaks off within a record counts as this
// too. Whatever the rest of the file holds, it is never taken as an image.
// line() is the file's last line (none for an empty file); what() names it.
class MissingEndOfFile : public HexError {
 public:
  explicit MissingEndOfFile(std::size_t lines);
};

std::string hex_string(const std::vector<std::uint8_t>& data);

// The checksum of `data`; raises the checksum error when `crc` is given and differs.
std::uint8_t crc_hex(const std::vector<std::uint8_t>& data, std::optional<std::uint8_t> crc = std::nullopt);

// One record without its mark and line end: (new current address, row).
std::pair<std::optional<std::uint32_t>, std::optional<image::Row>> parse_hex(std::optional<std::uint32_t> address,
                                                                             std::string_view record);

// The rows of `filename` with a byte in [startaddress, endaddress] (an empty
// row when it starts there), each under its start address, which may lie below
// the range. Where records overlap, the later one in the file gives the bytes
// at the addresses it covers: earlier rows take its bytes there, and a record
// at an address already present replaces only the bytes it covers, the row
// keeping its place in the order. No result when the file cannot be opened or
// read, is no regular file or is larger than any Intel HEX image (64 MB); then
// `why` (when given) says which. A file whose last record is not an
// end-of-file record raises MissingEndOfFile; records after an end-of-file
// record are read on (two files joined into one), as long as the last record
// is one again.
std::optional<image::ImageDict> read_intelhex(const std::string& filename, std::uint32_t startaddress = 0,
                                              std::uint32_t endaddress = 0xFFFFFF, std::string* why = nullptr);

// The same as read_intelhex, on HEX text already in memory.
image::ImageDict parse_intelhex_text(std::string_view text, std::uint32_t startaddress = 0,
                                     std::uint32_t endaddress = 0xFFFFFF);

// One record per row, in ascending address order, with an extended linear
// address record wherever the upper 16 address bits change. A row longer than
// one record can hold (255 bytes) is carried on as many records as it needs.
std::string write_intelhex(const image::ImageDict& mem);

}  // namespace intelhex
