#pragma once
// The wire between velmor-unit-sim and the programs that use its converter:
// a Unix-domain SOCK_SEQPACKET socket on which one message is one 64-byte
// HID report, in either direction. A connection is one open handle on the
// converter.
//
// On connect the simulator first sends the hello, which names the converter
// (vendor and product id, then its serial number), and then input reports as the converter produces
// them; the host sends output reports. While no converter is plugged in the
// simulator closes a new connection at once without a hello, and unplugging
// closes every open connection: to the host that is the device going away.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace communication::sim_socket {

inline constexpr std::string_view HELLO_TAG = "velmor-unit-sim/1";
// The tag, then the vendor id and the product id, each high byte first, then
// the serial number's characters. A simulator older than serial numbers
// sends no serial; hosts take its hello all the same.
inline constexpr std::size_t HELLO_SIZE = HELLO_TAG.size() + 4;
// A hello fits one report.
inline constexpr std::size_t MAX_SERIAL = 64 - HELLO_SIZE;
// How long a host waits for the hello before it takes the converter as absent.
inline constexpr int HELLO_TIMEOUT_MS = 200;
// How long a host waits for room to send one report before it gives up.
inline constexpr int WRITE_TIMEOUT_MS = 5000;

struct Hello {
  std::uint16_t vendor_id = 0;
  std::uint16_t product_id = 0;
  std::string serial;
};

// A serial number longer than MAX_SERIAL is cut.
inline std::vector<std::uint8_t> make_hello(std::uint16_t vendor_id, std::uint16_t product_id,
                                            std::string_view serial = {}) {
  std::vector<std::uint8_t> m(HELLO_TAG.begin(), HELLO_TAG.end());
  m.push_back(static_cast<std::uint8_t>(vendor_id >> 8));
  m.push_back(static_cast<std::uint8_t>(vendor_id & 0xFF));
  m.push_back(static_cast<std::uint8_t>(product_id >> 8));
  m.push_back(static_cast<std::uint8_t>(product_id & 0xFF));
  serial = serial.substr(0, MAX_SERIAL);
  m.insert(m.end(), serial.begin(), serial.end());
  return m;
}

// What a hello names; no result for anything else.
inline std::optional<Hello> parse_hello(const std::uint8_t* data, std::size_t size) {
  if (size < HELLO_SIZE || size > HELLO_SIZE + MAX_SERIAL ||
      std::string_view(reinterpret_cast<const char*>(data), HELLO_TAG.size()) != HELLO_TAG)
    return std::nullopt;
  const std::uint8_t* ids = data + HELLO_TAG.size();
  return Hello{static_cast<std::uint16_t>(ids[0] << 8 | ids[1]), static_cast<std::uint16_t>(ids[2] << 8 | ids[3]),
               std::string(reinterpret_cast<const char*>(data) + HELLO_SIZE, size - HELLO_SIZE)};
}

}  // namespace communication::sim_socket
