#pragma once
// What a HID report descriptor says about a device's reports, as far as the
// converter check needs it: whether reports are numbered, and how long the
// input reports are.
//
// Threading: pure functions.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace communication {

struct ReportLayout {
  bool numbered = false;        // a report id item appears
  std::size_t input_bytes = 0;  // the longest input report, report id not counted
};

// No result for a descriptor that ends inside an item.
std::optional<ReportLayout> parse_report_descriptor(std::span<const std::uint8_t> descriptor);

// Why a device with this layout is not the converter, one line each; none
// when it looks like one.
std::vector<std::string> layout_warnings(const ReportLayout& layout);

}  // namespace communication
