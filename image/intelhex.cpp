#include "image/intelhex.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <limits>
#include <memory>
#include <set>
#include <utility>

#include "platform/files.h"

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
// damaged file cannot send control sequences to the developer's terminal, and
// cut to 80 characters, for a binary file handed over by mistake may have no
// line ends and one record may then be megabytes long.
std::string printable(std::string_view text) {
  constexpr std::size_t SHOWN = 80;
  std::string out;
  const bool cut = text.size() > SHOWN;
  if (cut) text = text.substr(0, SHOWN);
  for (unsigned char c : text) {
    if (c >= 0x20 && c < 0x7F)
      out += static_cast<char>(c);
    else
      out += fmt::format("\\x{:02X}", c);
  }
  if (cut) out += "...";
  return out;
}

// count, two address bytes, type and checksum
constexpr std::size_t RECORD_OVERHEAD = 5;
constexpr std::size_t MAX_RECORD_DATA = 255;

// Appends ":", the record's bytes as hex digits, their checksum and "\n".
class RecordWriter {
 public:
  explicit RecordWriter(std::string& out) : out_(out) {}
  void begin() {
    out_ += ':';
    sum_ = 0;
  }
  void byte(std::uint8_t b) {
    sum_ += b;
    out_ += DIGITS[b >> 4];
    out_ += DIGITS[b & 0x0F];
  }
  void end() {
    const auto crc = static_cast<std::uint8_t>((0x100 - (sum_ & 0xFF)) & 0xFF);
    out_ += DIGITS[crc >> 4];
    out_ += DIGITS[crc & 0x0F];
    out_ += '\n';
  }

 private:
  std::string& out_;
  unsigned sum_ = 0;
};

}  // namespace

HexError::HexError(const std::string& message) : std::runtime_error(message), message_(message) {}

HexError::HexError(const std::string& message, std::size_t line)
    : std::runtime_error(fmt::format("{} in line {}", message, line)), message_(message), line_(line) {}

HexError::HexError(std::string what, std::string message, std::optional<std::size_t> line)
    : std::runtime_error(what), message_(std::move(message)), line_(line) {}

namespace {

std::string missing_end_text(std::size_t lines) {
  if (lines == 0) return "The file is empty: no end-of-file record (:00000001FF); it is cut short or still being written";
  return fmt::format("No end-of-file record (:00000001FF) at the end: the file ends after line {}, cut short or "
                     "still being written",
                     lines);
}

}  // namespace

MissingEndOfFile::MissingEndOfFile(std::size_t lines)
    : HexError(missing_end_text(lines), missing_end_text(lines),
               lines == 0 ? std::nullopt : std::optional<std::size_t>(lines)) {}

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
  if (record.size() % 2 != 0) throw HexError(fmt::format("Odd number of hexadecimal digits ({})", printable(record)));
  if (record.size() < 2 * RECORD_OVERHEAD)
    throw HexError(fmt::format("Record too short for count, address, type and checksum ({})", printable(record)));

  // Only the data bytes are kept; the checksum runs over the digits as they come.
  auto byte_at = [record](std::size_t i) {
    return static_cast<std::uint8_t>(hex_value(record[2 * i]) << 4 | hex_value(record[2 * i + 1]));
  };
  const std::size_t total = record.size() / 2;
  unsigned sum = 0;
  for (std::size_t i = 0; i + 1 < total; ++i) sum += byte_at(i);
  const std::uint8_t computed = static_cast<std::uint8_t>((0x100 - (sum & 0xFF)) & 0xFF);
  const std::uint8_t stored = byte_at(total - 1);
  if (computed != stored) throw HexError(fmt::format("Crc error ({}!={})", computed, stored));

  const std::size_t count = byte_at(0);
  const std::uint32_t offset = static_cast<std::uint32_t>(byte_at(1)) << 8 | byte_at(2);
  const std::uint8_t type = byte_at(3);
  const std::size_t data_size = total - RECORD_OVERHEAD;
  if (data_size != count) throw HexError(fmt::format("Length error ({}!={}, {})", data_size, count, printable(record)));
  image::Row data(count);
  for (std::size_t i = 0; i < count; ++i) data[i] = byte_at(4 + i);

  switch (type) {
    case 0x00: {
      // After an end-of-file record there is no upper address to place data on.
      if (!address)
        throw HexError(fmt::format("Data record after the end of file without an extended linear address ({})", printable(record)));
      const std::uint32_t absolute = (*address & 0xFFFF0000u) + offset;
      return {absolute, std::move(data)};
    }
    case 0x01:
      return {std::nullopt, std::nullopt};
    case 0x04:
      if (count != 2)
        throw HexError(fmt::format("Extended linear address record needs 2 data bytes ({})", printable(record)));
      return {static_cast<std::uint32_t>(data[0]) << 24 | static_cast<std::uint32_t>(data[1]) << 16, std::nullopt};
    case 0x02:
    case 0x03:
    case 0x05:
      throw HexError(fmt::format("Record 2/3/5 not supported ({})", printable(record)));
    default:
      throw HexError(fmt::format("Unknown record type {:02X} ({})", type, printable(record)));
  }
}

namespace {

// Gives every address the bytes of the last record in the file that covers it.
// A record's bytes are also written into the rows stored before it wherever
// they overlap, so that rows agree at every address they share and laying them
// in any order gives what the file says; a record at an address already
// present replaces only the bytes it covers. Files in ascending order without
// overlaps, the usual case, never need the index of start addresses: it is
// built the first time a record reaches back into what is already stored.
class RowStore {
 public:
  explicit RowStore(image::ImageDict& dict) : dict_(dict) {}

  void add(std::uint32_t start, image::Row row, bool keep) {
    const std::uint64_t end = std::uint64_t{start} + row.size();
    if (start < high_ && end > low_) overwrite_earlier(start, end, row);
    if (!keep) return;
    if (start < high_) {
      const image::Row* present = dict_.find(start);
      if (present && present->size() >= row.size()) return;  // it took these bytes above and keeps its tail
    }
    if (indexed_) starts_.insert(start);
    low_ = std::min<std::uint64_t>(low_, start);
    high_ = std::max(high_, end);
    dict_.store(start, std::move(row));
  }

 private:
  void overwrite_earlier(std::uint32_t start, std::uint64_t end, const image::Row& row) {
    if (!indexed_) {
      for (const auto& entry : dict_.entries()) starts_.insert(entry.first);
      indexed_ = true;
    }
    // Stored rows come from single records, so one that reaches `start`
    // begins at most MAX_RECORD_DATA bytes before it.
    auto it = starts_.lower_bound(start > MAX_RECORD_DATA ? start - static_cast<std::uint32_t>(MAX_RECORD_DATA) : 0);
    for (; it != starts_.end() && *it < end; ++it) {
      image::Row& earlier = *dict_.find(*it);
      const std::uint64_t from = std::max<std::uint64_t>(start, *it);
      const std::uint64_t to = std::min(end, std::uint64_t{*it} + earlier.size());
      for (std::uint64_t a = from; a < to; ++a) earlier[a - *it] = row[a - start];
    }
  }

  image::ImageDict& dict_;
  std::uint64_t low_ = std::numeric_limits<std::uint64_t>::max();  // lowest start and highest end of the stored rows
  std::uint64_t high_ = 0;
  std::set<std::uint32_t> starts_;
  bool indexed_ = false;
};

}  // namespace

namespace {

// Whether `line` is the start of a record that breaks off: hexadecimal digits
// after the mark, fewer than its count asks for.
bool cut_off(std::string_view line) {
  if (line.empty() || line.front() != ':') return false;
  const std::string_view digits = line.substr(1);
  for (char c : digits)
    if (hex_value(c) < 0) return false;
  if (digits.size() < 2) return true;
  const std::size_t count = static_cast<std::size_t>(hex_value(digits[0]) << 4 | hex_value(digits[1]));
  return digits.size() < 2 * (RECORD_OVERHEAD + count);
}

}  // namespace

image::ImageDict parse_intelhex_text(std::string_view text, std::uint32_t startaddress, std::uint32_t endaddress) {
  image::ImageDict result;
  RowStore rows(result);
  std::optional<std::uint32_t> address = 0;
  std::size_t line_number = 0;
  std::size_t pos = 0;
  // Whether the last record read is an end-of-file record: a file whose last
  // record is any other was cut short or is still being written.
  bool ended = false;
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

    // Every record starts with its mark. A line without one is refused
    // rather than read from its second character, which would take a
    // stray or cut line for a record of other bytes.
    std::string_view record = line.empty() ? line : line.substr(1);
    try {
      if (!line.empty() && line.front() != ':')
        throw HexError(fmt::format("The line does not start with the record mark ':' ({})", printable(line)));
      auto [next, row] = parse_hex(address, record);
      ended = !next && !row;
      address = next;
      if (row && next) {
        // A row is kept when any of its bytes lies in the range (an empty
        // one when it starts there): a record that starts below the range
        // and runs into it carries bytes of the range.
        const std::uint64_t row_end = std::uint64_t{*next} + row->size();
        const bool keep = *next <= endaddress && (*next >= startaddress || row_end > startaddress);
        rows.add(*next, std::move(*row), keep);
      }
    } catch (const HexError& e) {
      // A record cut off in the last line is a file cut short, whatever the
      // broken record itself says.
      if (pos == text.size() && cut_off(line)) throw MissingEndOfFile(line_number);
      throw HexError(e.message(), line_number);
    }
  }
  if (!ended) throw MissingEndOfFile(line_number);
  return result;
}

std::optional<image::ImageDict> read_intelhex(const std::string& filename, std::uint32_t startaddress,
                                              std::uint32_t endaddress, std::string* why) {
  auto text = files::read_file(filename, why);
  if (!text) return std::nullopt;
  return parse_intelhex_text(*text, startaddress, endaddress);
}

std::string write_intelhex(const image::ImageDict& mem) {
  const auto rows = mem.sorted();
  std::size_t bytes = 0;
  for (const auto& entry : rows) bytes += entry.second.size();
  std::string out;
  out.reserve(bytes * 2 + rows.size() * 2 * (1 + 2 * RECORD_OVERHEAD + 1) + 16);
  RecordWriter record(out);

  std::optional<std::uint32_t> upper;  // upper 16 bits of the last extended linear address written
  for (const auto& [start, row] : rows) {
    std::size_t done = 0;
    do {
      const std::size_t chunk = std::min(row.size() - done, MAX_RECORD_DATA);
      const std::uint32_t a = start + static_cast<std::uint32_t>(done);
      if (!upper || *upper != a >> 16) {
        record.begin();
        for (std::uint8_t b : {0x02, 0x00, 0x00, 0x04}) record.byte(b);
        record.byte(static_cast<std::uint8_t>(a >> 24));
        record.byte(static_cast<std::uint8_t>(a >> 16));
        record.end();
        upper = a >> 16;
      }
      record.begin();
      record.byte(static_cast<std::uint8_t>(chunk));
      record.byte(static_cast<std::uint8_t>(a >> 8));
      record.byte(static_cast<std::uint8_t>(a));
      record.byte(0x00);
      for (std::size_t i = done; i < done + chunk; ++i) record.byte(row[i]);
      record.end();
      done += chunk;
    } while (done < row.size());
  }
  out += ":00000001FF\n";
  return out;
}

}  // namespace intelhex
