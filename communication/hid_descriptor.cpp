/*
 * Walks a descriptor item by item, keeping the current field size, count and report id, and adds
 * up the input bits under each id. layout_warnings then compares the longest input report with
 * what the converter sends.
 */
#include "communication/hid_descriptor.h"

#include <fmt/format.h>

#include <map>

#include "protocol/converter.h"

namespace communication {
namespace {

struct Globals {
  std::uint32_t report_size = 0;  // bits per field
  std::uint32_t report_count = 0;
  std::uint32_t report_id = 0;
};

}  // namespace

std::optional<ReportLayout> parse_report_descriptor(std::span<const std::uint8_t> d) {
  ReportLayout layout;
  Globals g;
  std::vector<Globals> stack;
  std::map<std::uint32_t, std::uint64_t> input_bits;  // by report id
  std::size_t i = 0;
  while (i < d.size()) {
    const std::uint8_t prefix = d[i];
    if (prefix == 0xFE) {  // a long item: its size, its tag, its data
      if (i + 2 >= d.size()) return std::nullopt;
      // Three bytes of header plus the data: with a size byte of 2, i moves on by 5.
      i += 3 + d[i + 1];
      if (i > d.size()) return std::nullopt;
      continue;
    }
    // Size code 3 stands for four data bytes, not three.
    static constexpr std::size_t SIZES[] = {0, 1, 2, 4};
    const std::size_t size = SIZES[prefix & 0x03];
    if (i + 1 + size > d.size()) return std::nullopt;
    std::uint32_t value = 0;
    // Data bytes come lowest first: 00 then 01 gives 256.
    for (std::size_t k = 0; k < size; ++k) value |= std::uint32_t{d[i + 1 + k]} << (8 * k);
    i += 1 + size;
    // Prefix 0x75 becomes 0x74, its size code 1 having announced one data byte.
    switch (prefix & 0xFC) {  // tag and type, without the size
      case 0x74: g.report_size = value; break;
      case 0x94: g.report_count = value; break;
      case 0x84:
        g.report_id = value;
        layout.numbered = true;
        break;
      case 0xA4: stack.push_back(g); break;
      case 0xB4:
        // A pop without a push leaves the values as they are.
        if (!stack.empty()) {
          g = stack.back();
          stack.pop_back();
        }
        break;
      // One report may be made of several input items, so their bits add up; 64 bits wide, as the
      // product of two 32-bit values may not fit in 32.
      case 0x80: input_bits[g.report_id] += std::uint64_t{g.report_size} * g.report_count; break;
      default: break;
    }
  }
  // Part bytes count whole: 9 bits make 2 bytes, 512 make 64. Without input items the length stays
  // 0.
  for (const auto& [id, bits] : input_bits) layout.input_bytes = std::max<std::size_t>(layout.input_bytes, (bits + 7) / 8);
  return layout;
}

std::vector<std::string> layout_warnings(const ReportLayout& layout) {
  std::vector<std::string> out;
  if (layout.numbered)
    out.push_back("its reports are numbered, the converter's are not: this is not the expected converter");
  if (layout.input_bytes < protocol::REPORT_SIZE)
    out.push_back(fmt::format("its input reports are {} bytes, shorter than the converter's {}: this is not the "
                              "expected converter",
                              layout.input_bytes, protocol::REPORT_SIZE));
  return out;
}

}  // namespace communication
