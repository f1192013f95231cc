/*
 * Builds and reads the converter's fixed-size reports for both ends of the link. What the host's
 * builders make, parse_output_report takes apart; the converter's replies are matched by
 * parse_input_report. The first byte decides how the rest is read: a small value is a data length,
 * a few high values name the other kinds, and anything else leaves the kind unknown.
 */
#include "protocol/converter.h"

#include <algorithm>

namespace protocol {

// Adding 0.5 before the cast rounds to the nearest whole number: 4,800 baud gives 2499.48, so
// 2499, which speed_report sends as 9 and 195.
int speed_divisor(int baudrate) { return static_cast<int>(12000000.0 / (baudrate + 1.0) + 0.5); }

Report speed_report(int baudrate) {
  const int div = speed_divisor(baudrate);
  return {REPORT_SPEED, static_cast<std::uint8_t>((div / 256) & 0xFF), static_cast<std::uint8_t>(div % 256)};
}

Report version_request() { return {REPORT_VERSION}; }

Report cookie_report(const Cookie& c) { return {REPORT_COOKIE, c[0], c[1], c[2], c[3]}; }

Report data_report(std::span<const std::uint8_t> bytes) {
  Report r{};
  const std::size_t n = std::min(bytes.size(), MAX_DATA_PER_REPORT);
  r[0] = static_cast<std::uint8_t>(n);
  std::copy_n(bytes.begin(), n, r.begin() + 1);
  return r;
}

OutputReport parse_output_report(const Report& r) {
  OutputReport out;
  const std::uint8_t type = r[0];
  // A first byte of 63 is not data in this direction; it ends up as unknown.
  if (type <= MAX_DATA_PER_REPORT) {
    out.kind = OutputReport::Kind::data;
    out.data.assign(r.begin() + 1, r.begin() + 1 + type);
  } else if (type == REPORT_SPEED) {
    out.kind = OutputReport::Kind::speed;
    out.divisor = r[1] * 256 + r[2];
  } else if (type == REPORT_VERSION) {
    out.kind = OutputReport::Kind::version;
  } else if (type == REPORT_COOKIE) {
    out.kind = OutputReport::Kind::cookie;
    out.cookie = {r[1], r[2], r[3], r[4]};
  }
  return out;
}

std::optional<InputReport> parse_input_report(std::span<const std::uint8_t> r) {
  // This check also makes r[1] to r[4] readable below.
  if (r.size() < MIN_INPUT_REPORT) return std::nullopt;
  InputReport in;
  const std::uint8_t type = r[0];
  if (type <= MAX_DATA_PER_INPUT_REPORT) {
    in.kind = InputReport::Kind::data;
    // A 63-byte report has room for 62 data bytes, so a stated length of 63 is cut to 62.
    const std::size_t n = std::min<std::size_t>(type, r.size() - 1);
    in.data.assign(r.begin() + 1, r.begin() + 1 + static_cast<std::ptrdiff_t>(n));
  } else if (type == REPORT_VERSION) {
    in.kind = InputReport::Kind::version;
    in.version = {r[1], r[2]};
  } else if (type == REPORT_COOKIE) {
    in.kind = InputReport::Kind::cookie;
    in.cookie = {r[1], r[2], r[3], r[4]};
  } else if (type == REPORT_OVERRUN) {
    in.kind = InputReport::Kind::overrun;
    // Takes everything after the first byte, including the zeros overrun_report leaves behind a
    // short text.
    in.data.assign(r.begin() + 1, r.end());
  }
  return in;
}

Report version_reply(std::uint8_t major, std::uint8_t minor) { return {REPORT_VERSION, major, minor}; }

Report cookie_reply(const Cookie& c) { return {REPORT_COOKIE, c[0], c[1], c[2], c[3]}; }

Report overrun_report(std::string_view text) {
  Report r{};
  r[0] = REPORT_OVERRUN;
  std::copy_n(text.begin(), std::min(text.size(), REPORT_SIZE - 1), r.begin() + 1);
  return r;
}

Report input_data_report(std::span<const std::uint8_t> bytes) {
  Report r{};
  const std::size_t n = std::min(bytes.size(), MAX_DATA_PER_INPUT_REPORT);
  r[0] = static_cast<std::uint8_t>(n);
  std::copy_n(bytes.begin(), n, r.begin() + 1);
  return r;
}

}  // namespace protocol
