#include "image/intelhex.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <memory>

#include "image/files.h"

namespace intelhex {
namespace {

constexpr char DIGITS[] = "0123456789ABCDEF";

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Record text in a message, with anything unprintable shown as \xNN so that a
// damaged file cannot send control sequences to the developer's terminal.
std::string printable(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if (c >= 0x20 && c < 0x7F)
      out += static_cast<char>(c);
    else
      out += fmt::format("\\x{:02X}", c);
  }
  return out;
}

// count, two address bytes, type and checksum
constexpr std::size_t RECORD_OVERHEAD = 5;
constexpr std::size_t MAX_RECORD_DATA = 255;

void append_record(std::string& out, std::vector<std::uint8_t>& bytes) {
  bytes.push_back(crc_hex(bytes));
  out += ':';
  out += hex_string(bytes);
  out += '\n';
}

}  // namespace

HexError::HexError(const std::string& message) : std::runtime_error(message), message_(message) {}

HexError::HexError(const std::string& message, std::size_t line)
    : std::runtime_error(fmt::format("{} in line {}", message, line)), message_(message), line_(line) {}

std::string hex_string(const std::vector<std::uint8_t>& data) {
  std::string out;
  out.resize(data.size() * 2);
  for (std::size_t i = 0; i < data.size(); ++i) {
    out[2 * i] = DIGITS[data[i] >> 4];
    out[2 * i + 1] = DIGITS[data[i] & 0x0F];
  }
  return out;
}

std::uint8_t crc_hex(const std::vector<std::uint8_t>& data, std::optional<std::uint8_t> crc) {
  unsigned sum = 0;
  for (auto b : data) sum += b;
  const auto computed = static_cast<std::uint8_t>((0x100 - (sum & 0xFF)) & 0xFF);
  if (crc && *crc != computed) throw HexError(fmt::format("Crc error ({}!={})", computed, *crc));
  return computed;
}

std::pair<std::optional<std::uint32_t>, std::optional<image::Row>> parse_hex(std::optional<std::uint32_t> address,
                                                                             std::string_view record) {
  for (std::size_t i = 0; i < record.size(); ++i) {
    if (hex_value(record[i]) < 0)
      throw HexError(fmt::format("Not a hexadecimal digit at column {} ({})", i + 2, printable(record)));
  }
  if (record.size() % 2 != 0) throw HexError(fmt::format("Odd number of hexadecimal digits ({})", record));
  if (record.size() < 2 * RECORD_OVERHEAD)
    throw HexError(fmt::format("Record too short for count, address, type and checksum ({})", record));

  std::vector<std::uint8_t> bytes(record.size() / 2);
  for (std::size_t i = 0; i < bytes.size(); ++i)
    bytes[i] = static_cast<std::uint8_t>(hex_value(record[2 * i]) << 4 | hex_value(record[2 * i + 1]));

  const std::uint8_t stored = bytes.back();
  bytes.pop_back();
  crc_hex(bytes, stored);

  const std::size_t count = bytes[0];
  const std::uint32_t offset = static_cast<std::uint32_t>(bytes[1]) << 8 | bytes[2];
  const std::uint8_t type = bytes[3];
  image::Row data(bytes.begin() + 4, bytes.end());
  if (data.size() != count) throw HexError(fmt::format("Length error ({}!={}, {})", data.size(), count, record));

  switch (type) {
    case 0x00: {
      // After an end-of-file record there is no upper address to place data on.
      if (!address)
        throw HexError(fmt::format("Data record after the end of file without an extended linear address ({})", record));
      const std::uint32_t absolute = (*address & 0xFFFF0000u) + offset;
      return {absolute, std::move(data)};
    }
    case 0x01:
      return {std::nullopt, std::nullopt};
    case 0x04:
      if (count != 2)
        throw HexError(fmt::format("Extended linear address record needs 2 data bytes ({})", record));
      return {static_cast<std::uint32_t>(data[0]) << 24 | static_cast<std::uint32_t>(data[1]) << 16, std::nullopt};
    case 0x02:
    case 0x03:
    case 0x05:
      throw HexError(fmt::format("Record 2/3/5 not supported ({})", record));
    default:
      throw HexError(fmt::format("Unknown record type {:02X} ({})", type, record));
  }
}

image::ImageDict parse_intelhex_text(std::string_view text, std::uint32_t startaddress, std::uint32_t endaddress) {
  image::ImageDict result;
  std::optional<std::uint32_t> address = 0;
  std::size_t line_number = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    ++line_number;
    std::size_t end = text.find_first_of("\r\n", pos);
    std::string_view line = text.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
    if (end == std::string_view::npos)
      pos = text.size();
    else if (text[end] == '\r' && end + 1 < text.size() && text[end + 1] == '\n')
      pos = end + 2;
    else
      pos = end + 1;

    // The first character is the record mark; it is not tested.
    std::string_view record = line.empty() ? line : line.substr(1);
    try {
      auto [next, row] = parse_hex(address, record);
      address = next;
      if (row && next && *next >= startaddress && *next <= endaddress) result.store(*next, std::move(*row));
    } catch (const HexError& e) {
      throw HexError(e.message(), line_number);
    }
  }
  return result;
}

std::optional<image::ImageDict> read_intelhex(const std::string& filename, std::uint32_t startaddress,
                                              std::uint32_t endaddress) {
  auto text = files::read_file(filename);
  if (!text) return std::nullopt;
  return parse_intelhex_text(*text, startaddress, endaddress);
}

std::string write_intelhex(const image::ImageDict& mem) {
  std::string out;
  std::optional<std::uint32_t> upper;  // upper 16 bits of the last extended linear address written
  std::vector<std::uint8_t> bytes;
  bytes.reserve(MAX_RECORD_DATA + RECORD_OVERHEAD);
  for (const auto& [start, row] : mem.sorted()) {
    std::size_t done = 0;
    do {
      const std::size_t chunk = std::min(row.size() - done, MAX_RECORD_DATA);
      const std::uint32_t a = start + static_cast<std::uint32_t>(done);
      if (!upper || *upper != a >> 16) {
        bytes.assign({0x02, 0x00, 0x00, 0x04, static_cast<std::uint8_t>(a >> 24), static_cast<std::uint8_t>(a >> 16)});
        append_record(out, bytes);
        upper = a >> 16;
      }
      bytes.assign({static_cast<std::uint8_t>(chunk), static_cast<std::uint8_t>(a >> 8), static_cast<std::uint8_t>(a),
                    0x00});
      bytes.insert(bytes.end(), row.begin() + static_cast<std::ptrdiff_t>(done),
                   row.begin() + static_cast<std::ptrdiff_t>(done + chunk));
      append_record(out, bytes);
      done += chunk;
    } while (done < row.size());
  }
  out += ":00000001FF\n";
  return out;
}

}  // namespace intelhex
