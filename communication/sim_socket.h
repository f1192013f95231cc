#pragma once
// The wire between velmor-unit-sim and the programs that use its converter:
// a Unix-domain SOCK_SEQPACKET socket on which one message is one 64-byte
// HID report, in either direction. A connection is one open handle on the
// converter.
//
// On connect the simulator first sends the hello, which names the converter
// (vendor and product id), and then input reports as the converter produces
// them; the host sends output reports. While no converter is plugged in the
// simulator closes a new connection at once without a hello, and unplugging
// closes every open connection: to the host that is the device going away.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

namespace communication::sim_socket {

inline constexpr std::string_view HELLO_TAG = "velmor-unit-sim/1";
// The tag, then the vendor id and the product id, each high byte first.
inline constexpr std::size_t HELLO_SIZE = HELLO_TAG.size() + 4;
// How long a host waits for the hello before it takes the converter as absent.
inline constexpr int HELLO_TIMEOUT_MS = 200;
// How long a host waits for room to send one report before it gives up.
inline constexpr int WRITE_TIMEOUT_MS = 5000;

inline std::vector<std::uint8_t> make_hello(std::uint16_t vendor_id, std::uint16_t product_id) {
  std::vector<std::uint8_t> m(HELLO_TAG.begin(), HELLO_TAG.end());
  m.push_back(static_cast<std::uint8_t>(vendor_id >> 8));
  m.push_back(static_cast<std::uint8_t>(vendor_id & 0xFF));
  m.push_back(static_cast<std::uint8_t>(product_id >> 8));
  m.push_back(static_cast<std::uint8_t>(product_id & 0xFF));
  return m;
}

// The (vendor id, product id) a hello names; no result for anything else.
inline std::optional<std::pair<std::uint16_t, std::uint16_t>> parse_hello(const std::uint8_t* data,
                                                                          std::size_t size) {
  if (size != HELLO_SIZE || std::string_view(reinterpret_cast<const char*>(data), HELLO_TAG.size()) != HELLO_TAG)
    return std::nullopt;
  const std::uint8_t* ids = data + HELLO_TAG.size();
  return std::pair<std::uint16_t, std::uint16_t>{static_cast<std::uint16_t>(ids[0] << 8 | ids[1]),
                                                 static_cast<std::uint16_t>(ids[2] << 8 | ids[3])};
}

}  // namespace communication::sim_socket
