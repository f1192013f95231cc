#pragma once
// The wire between velmor-unit-sim and the programs that use its converter:
// a Unix-domain stream socket carrying 64-byte blocks, in either direction.
// Every block is one HID report, the hello included, so a reader frames the
// stream by taking exactly 64 bytes at a time; a block may arrive in pieces
// and counts only once whole. A connection is one open handle on the
// converter. (A stream, because macOS and Windows offer no other kind of
// Unix-domain socket.)
//
// The same stream may also run over TCP on the loopback address
// ("tcp:127.0.0.1:PORT"), for programs that cannot reach a Unix-domain
// socket (Windows programs under wine). Unlike the socket, which only its
// owner may open, the port is open to every local user; it never listens
// beyond this machine.
//
// On connect the simulator first sends the hello, which names the converter
// (vendor and product id, then its serial number), and then input reports as the converter produces
// them; the host sends output reports. While no converter is plugged in the
// simulator closes a new connection at once without a hello, and unplugging
// closes every open connection: to the host that is the device going away,
// and so is a connection that ends in the middle of a block.
//
// Threading: the functions keep no state and may be called from any thread;
// one connection is written by one thread and read by one thread (which may
// be another) at a time.

#include <charconv>
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace communication::sim_socket {

// The size of every block on the wire: one report.
inline constexpr std::size_t REPORT_BYTES = 64;

inline constexpr std::string_view HELLO_TAG = "velmor-unit-sim/1";
// The tag, then the vendor id and the product id, each high byte first, then
// the serial number's characters, then zeros to the end of the block. A unit
// without a serial number sends none.
inline constexpr std::size_t HELLO_SIZE = HELLO_TAG.size() + 4;
inline constexpr std::size_t MAX_SERIAL = REPORT_BYTES - HELLO_SIZE;
// How long a host waits for the hello before it takes the converter as absent.
inline constexpr int HELLO_TIMEOUT_MS = 200;
// How long a host waits for room to send one report before it gives up.
inline constexpr int WRITE_TIMEOUT_MS = 5000;

struct Hello {
  std::uint16_t vendor_id = 0;
  std::uint16_t product_id = 0;
  std::string serial;
};

// Always one whole block. A serial number longer than MAX_SERIAL is cut; a
// reader takes it up to its first zero byte.
inline std::vector<std::uint8_t> make_hello(std::uint16_t vendor_id, std::uint16_t product_id,
                                            std::string_view serial = {}) {
  std::vector<std::uint8_t> m(HELLO_TAG.begin(), HELLO_TAG.end());
  m.push_back(static_cast<std::uint8_t>(vendor_id >> 8));
  m.push_back(static_cast<std::uint8_t>(vendor_id & 0xFF));
  m.push_back(static_cast<std::uint8_t>(product_id >> 8));
  m.push_back(static_cast<std::uint8_t>(product_id & 0xFF));
  serial = serial.substr(0, MAX_SERIAL);
  m.insert(m.end(), serial.begin(), serial.end());
  m.resize(REPORT_BYTES, 0);
  return m;
}

// What a hello block names; no result for anything else.
inline std::optional<Hello> parse_hello(const std::uint8_t* data, std::size_t size) {
  if (size != REPORT_BYTES || std::string_view(reinterpret_cast<const char*>(data), HELLO_TAG.size()) != HELLO_TAG)
    return std::nullopt;
  const std::uint8_t* ids = data + HELLO_TAG.size();
  std::string_view serial(reinterpret_cast<const char*>(data) + HELLO_SIZE, MAX_SERIAL);
  serial = serial.substr(0, serial.find('\0'));
  return Hello{static_cast<std::uint16_t>(ids[0] << 8 | ids[1]), static_cast<std::uint16_t>(ids[2] << 8 | ids[3]),
               std::string(serial)};
}

// A simulator reached over TCP: the loopback address and a port.
inline constexpr std::string_view TCP_SCHEME = "tcp:";
inline constexpr std::string_view TCP_LOOPBACK = "127.0.0.1";

struct TcpAddress {
  std::uint16_t port = 0;
  bool operator==(const TcpAddress&) const = default;
};

// "127.0.0.1:PORT" with PORT 1 to 65535 (0 too with `any_port`: the system
// picks one); no result for any other host or anything else.
inline std::optional<TcpAddress> parse_tcp_address(std::string_view text, bool any_port = false) {
  if (text.size() <= TCP_LOOPBACK.size() + 1 || text.substr(0, TCP_LOOPBACK.size()) != TCP_LOOPBACK ||
      text[TCP_LOOPBACK.size()] != ':')
    return std::nullopt;
  std::string_view digits = text.substr(TCP_LOOPBACK.size() + 1);
  unsigned port = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
  if (ec != std::errc{} || end != digits.data() + digits.size() || port > 65535 || (port == 0 && !any_port))
    return std::nullopt;
  return TcpAddress{static_cast<std::uint16_t>(port)};
}

inline std::string tcp_name(TcpAddress address) {
  return std::string(TCP_SCHEME) + std::string(TCP_LOOPBACK) + ":" + std::to_string(address.port);
}

// The entries of a VELMOR_SIMULATOR value, separated by ':': socket paths,
// folders and "tcp:127.0.0.1:PORT" (whose own colons do not separate).
// Empty entries are dropped.
inline std::vector<std::string> split_simulators(std::string_view value) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  while (pos <= value.size()) {
    std::size_t end = std::min(value.find(':', pos), value.size());
    if (value.substr(pos, end - pos) == TCP_SCHEME.substr(0, TCP_SCHEME.size() - 1)) {
      // tcp:HOST:PORT takes two more colons' worth.
      std::size_t host_end = std::min(value.find(':', std::min(end + 1, value.size())), value.size());
      end = std::min(value.find(':', std::min(host_end + 1, value.size())), value.size());
    }
    if (end > pos) out.emplace_back(value.substr(pos, end - pos));
    pos = end + 1;
  }
  return out;
}

// The address a "tcp:..." entry names; no result for any other entry, and
// for a tcp entry that is not on the loopback address with a port.
inline std::optional<TcpAddress> tcp_entry(std::string_view entry) {
  if (entry.substr(0, TCP_SCHEME.size()) != TCP_SCHEME) return std::nullopt;
  return parse_tcp_address(entry.substr(TCP_SCHEME.size()));
}
inline bool is_tcp_entry(std::string_view entry) { return entry.substr(0, TCP_SCHEME.size()) == TCP_SCHEME; }

}  // namespace communication::sim_socket
