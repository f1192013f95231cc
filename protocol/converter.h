#pragma once
// The USB-to-UART converter's HID reports: 64 bytes each way, the first byte
// telling what the report is. Pure byte handling, shared by the host's port
// and the simulated converter.
//
// Host to converter:  0..62: a data report of that many UART bytes;
//                     0xF0 hi lo: set the UART speed (divisor, high byte first);
//                     0xF1: ask for the firmware version;
//                     0xF2 c0 c1 c2 c3: claim with a cookie, or give back when it holds.
// Converter to host:  0..63: a data report of that many UART bytes;
//                     0xF1 major minor: the version;
//                     0xF2 c0 c1 c2 c3: the cookie that holds the converter (zeros: free);
//                     0xFF text: the receive buffer overflowed.
//
// Threading: no state; the functions may be called from any thread.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace protocol {

inline constexpr std::uint16_t VENDOR_ID = 0x04D8;
inline constexpr std::uint16_t PRODUCT_ID = 0x1B6E;

inline constexpr std::size_t REPORT_SIZE = 64;
using Report = std::array<std::uint8_t, REPORT_SIZE>;
using Cookie = std::array<std::uint8_t, 4>;
inline constexpr Cookie NO_COOKIE{0, 0, 0, 0};

inline constexpr std::uint8_t REPORT_SPEED = 0xF0;
inline constexpr std::uint8_t REPORT_VERSION = 0xF1;
inline constexpr std::uint8_t REPORT_COOKIE = 0xF2;
inline constexpr std::uint8_t REPORT_OVERRUN = 0xFF;
// Host to converter: data bytes one report carries.
inline constexpr std::size_t MAX_DATA_PER_REPORT = 62;
// Converter to host.
inline constexpr std::size_t MAX_DATA_PER_INPUT_REPORT = 63;
// Input reports shorter than this are no reports (a read that timed out).
inline constexpr std::size_t MIN_INPUT_REPORT = 63;

// The speed report's divisor: int(12,000,000 / (speed + 1) + 0.5).
int speed_divisor(int baudrate);

Report speed_report(int baudrate);
Report version_request();
Report cookie_report(const Cookie& cookie);
// At most MAX_DATA_PER_REPORT bytes; more are cut off.
Report data_report(std::span<const std::uint8_t> bytes);

// A report as the converter reads it from the host.
struct OutputReport {
  enum class Kind { data, speed, version, cookie, unknown } kind = Kind::unknown;
  std::vector<std::uint8_t> data;  // data
  int divisor = 0;                 // speed
  Cookie cookie = NO_COOKIE;       // cookie
};
OutputReport parse_output_report(const Report& report);

// A report as the host reads it from the converter.
struct InputReport {
  enum class Kind { data, version, cookie, overrun, unknown } kind = Kind::unknown;
  std::string data;                        // data: UART bytes, one character each; overrun: its text
  std::array<std::uint8_t, 2> version{0, 0};
  Cookie cookie = NO_COOKIE;
};
// No result for anything shorter than a report.
std::optional<InputReport> parse_input_report(std::span<const std::uint8_t> report);

Report version_reply(std::uint8_t major, std::uint8_t minor);
Report cookie_reply(const Cookie& holder);
Report overrun_report(std::string_view text);
// At most MAX_DATA_PER_INPUT_REPORT bytes.
Report input_data_report(std::span<const std::uint8_t> bytes);

}  // namespace protocol
