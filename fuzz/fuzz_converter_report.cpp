// Any report from the converter (of any length, as a HID read hands it over)
// and any report the simulated converter takes from a host parses without a
// crash, and what parses keeps to the report's limits: data reports carry at
// most what fits, and a report built from a parsed one parses the same way.

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "protocol/converter.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using protocol::InputReport;
  using protocol::OutputReport;
  const std::span<const std::uint8_t> bytes(data, size);

  if (auto in = protocol::parse_input_report(bytes)) {
    if (size < protocol::MIN_INPUT_REPORT) std::abort();
    if (in->kind == InputReport::Kind::data) {
      if (in->data.size() > protocol::MAX_DATA_PER_INPUT_REPORT) std::abort();
      const auto* raw = reinterpret_cast<const std::uint8_t*>(in->data.data());
      const auto again = protocol::parse_input_report(protocol::input_data_report(std::span(raw, in->data.size())));
      if (!again || again->kind != InputReport::Kind::data || again->data != in->data) std::abort();
    }
    if (in->kind == InputReport::Kind::cookie) {
      const auto again = protocol::parse_input_report(protocol::cookie_reply(in->cookie));
      if (!again || again->cookie != in->cookie) std::abort();
    }
  } else if (size >= protocol::REPORT_SIZE) {
    std::abort();  // a whole report always parses, if only as unknown
  }

  protocol::Report report{};
  std::copy_n(data, std::min(size, report.size()), report.begin());
  const OutputReport out = protocol::parse_output_report(report);
  switch (out.kind) {
    case OutputReport::Kind::data: {
      if (out.data.size() > protocol::MAX_DATA_PER_REPORT) std::abort();
      if (protocol::parse_output_report(protocol::data_report(out.data)).data != out.data) std::abort();
      break;
    }
    case OutputReport::Kind::cookie:
      if (protocol::parse_output_report(protocol::cookie_report(out.cookie)).cookie != out.cookie) std::abort();
      break;
    default:
      break;
  }
  return 0;
}
