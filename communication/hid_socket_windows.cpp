// The converters of velmor-unit-sim programs seen from Windows: the
// simulator runs on a POSIX system, and a Windows program (under wine on the
// same machine) reaches it over its loopback TCP port,
// VELMOR_SIMULATOR=tcp:127.0.0.1:PORT. One connection is one open handle;
// the wire is described in sim_socket.h. Unix-domain socket paths are not
// served here.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "communication/hid_access.h"
#include "communication/sim_socket.h"
#include "util/trace.h"

namespace communication {
namespace {

namespace wire = sim_socket;
using Clock = std::chrono::steady_clock;

std::string winsock_error(int code) {
  char text[256] = {};
  DWORD n = ::FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                             static_cast<DWORD>(code), 0, text, sizeof text, nullptr);
  while (n > 0 && (text[n - 1] == '\r' || text[n - 1] == '\n' || text[n - 1] == '.')) text[--n] = '\0';
  return n > 0 ? std::string(text) : "Windows sockets error " + std::to_string(code);
}

// Windows sockets started once for the process, and left running.
bool winsock_started() {
  static const bool started = [] {
    WSADATA data;
    return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  return started;
}

int ms_left(Clock::time_point deadline, int timeout_ms) {
  if (timeout_ms < 0) return -1;
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return ms > 0 ? static_cast<int>(ms) : 0;
}

// 1 when the socket is ready for `events` (POLLRDNORM or POLLWRNORM, or it
// was closed), 0 when the time ran out, -1 on error.
int wait_ready(SOCKET s, short events, int timeout_ms) {
  WSAPOLLFD p{s, events, 0};
  return ::WSAPoll(&p, 1, timeout_ms < 0 ? -1 : timeout_ms);
}

SOCKET connect_tcp(wire::TcpAddress address) {
  if (!winsock_started()) return INVALID_SOCKET;
  SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) return s;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(address.port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  BOOL one = TRUE;
  // Reports go out at once, not held back to fill a segment.
  ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
  if (::connect(s, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    ::closesocket(s);
    return INVALID_SOCKET;
  }
  return s;
}

enum class Io { done, again, closed, failed };

// Cuts whole reports out of the byte stream, as on POSIX systems.
class ReportReader {
 public:
  Io read(SOCKET s, std::uint8_t (&out)[wire::REPORT_BYTES], int timeout_ms) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
      const int left = ms_left(deadline, timeout_ms);
      int rc = wait_ready(s, POLLRDNORM, left);
      if (rc < 0) return Io::failed;
      if (rc == 0) return Io::again;
      int n = ::recv(s, reinterpret_cast<char*>(buf_) + have_, static_cast<int>(wire::REPORT_BYTES - have_), 0);
      if (n == 0) return Io::closed;
      if (n < 0) {
        int err = ::WSAGetLastError();
        if (err == WSAECONNRESET || err == WSAECONNABORTED) return Io::closed;
        if (err != WSAEWOULDBLOCK && err != WSAEINTR) return Io::failed;
      } else {
        have_ += static_cast<std::size_t>(n);
      }
      if (have_ == wire::REPORT_BYTES) {
        std::memcpy(out, buf_, wire::REPORT_BYTES);
        have_ = 0;
        return Io::done;
      }
      if (left == 0) return Io::again;
    }
  }

 private:
  std::uint8_t buf_[wire::REPORT_BYTES];
  std::size_t have_ = 0;
};

class TcpDevice : public HidDevice {
 public:
  explicit TcpDevice(SOCKET s) : s_(s) {}
  ~TcpDevice() override { ::closesocket(s_); }

  bool write(const Report& report) override {
    std::lock_guard lock(write_mutex_);  // two writers must not interleave their bytes
    if (gone_) return fail("the simulated converter has gone away");
    const auto deadline = Clock::now() + std::chrono::milliseconds(wire::WRITE_TIMEOUT_MS);
    std::size_t sent = 0;
    while (sent < report.size()) {
      int rc = wait_ready(s_, POLLWRNORM, ms_left(deadline, wire::WRITE_TIMEOUT_MS));
      if (rc < 0) return lose(::WSAGetLastError());
      if (rc == 0) {
        // Half a report on the wire leaves the stream out of step for good.
        if (sent > 0) return lose(WSAETIMEDOUT);
        return fail("the simulated converter did not take the report in time");
      }
      int n = ::send(s_, reinterpret_cast<const char*>(report.data()) + sent, static_cast<int>(report.size() - sent), 0);
      if (n < 0) {
        int err = ::WSAGetLastError();
        if (err == WSAEWOULDBLOCK || err == WSAEINTR) continue;
        return lose(err);
      }
      sent += static_cast<std::size_t>(n);
    }
    return true;
  }

  std::optional<std::vector<std::uint8_t>> read(int timeout_ms) override {
    std::lock_guard lock(read_mutex_);
    if (gone_) return std::nullopt;
    std::uint8_t buf[wire::REPORT_BYTES];
    switch (reader_.read(s_, buf, timeout_ms)) {
      case Io::done:
        return std::vector<std::uint8_t>(buf, buf + sizeof buf);
      case Io::again:
        return std::vector<std::uint8_t>{};
      case Io::closed:
        lose(WSAECONNRESET);  // the simulator closed the connection (unplugged)
        return std::nullopt;
      case Io::failed:
        break;
    }
    lose(::WSAGetLastError());
    return std::nullopt;
  }

  std::string error() const override {
    std::lock_guard lock(mutex_);
    return error_;
  }

 private:
  bool fail(const char* why) {
    std::lock_guard lock(mutex_);
    error_ = why;
    return false;
  }
  bool lose(int err) {
    gone_ = true;
    std::lock_guard lock(mutex_);
    error_ = "the simulated converter has gone away: " + winsock_error(err);
    return false;
  }

  const SOCKET s_;
  std::atomic<bool> gone_{false};
  std::mutex write_mutex_, read_mutex_;
  ReportReader reader_;
  mutable std::mutex mutex_;
  std::string error_;
};

// Connects and waits for the hello. Only a simulator with a converter plugged
// in greets.
std::optional<std::pair<SOCKET, wire::Hello>> connect_hello(const std::string& entry) {
  auto address = wire::tcp_entry(entry);
  if (!address) return std::nullopt;
  SOCKET s = connect_tcp(*address);
  if (s == INVALID_SOCKET) return std::nullopt;
  ReportReader reader;
  std::uint8_t buf[wire::REPORT_BYTES];
  auto hello = reader.read(s, buf, wire::HELLO_TIMEOUT_MS) == Io::done ? wire::parse_hello(buf, sizeof buf)
                                                                        : std::nullopt;
  if (!hello) {
    ::closesocket(s);
    return std::nullopt;
  }
  return std::pair{s, std::move(*hello)};
}

class TcpAccess : public HidAccess {
 public:
  explicit TcpAccess(std::vector<std::string> entries) : entries_(std::move(entries)) {}

  std::unique_ptr<HidDevice> open(std::uint16_t vendor_id, std::uint16_t product_id) override {
    for (const auto& entry : entries_) {
      auto c = connect_hello(entry);
      if (!c) continue;
      // Only a converter with the ids asked for counts as found.
      if (c->second.vendor_id == vendor_id && c->second.product_id == product_id)
        return std::make_unique<TcpDevice>(c->first);
      ::closesocket(c->first);
    }
    return nullptr;
  }

  std::vector<HidDeviceInfo> enumerate(std::uint16_t vendor_id, std::uint16_t product_id) override {
    std::vector<HidDeviceInfo> out;
    for (const auto& entry : entries_) {
      auto c = connect_hello(entry);
      if (!c) continue;
      ::closesocket(c->first);
      if (c->second.vendor_id == vendor_id && c->second.product_id == product_id)
        out.push_back(HidDeviceInfo{entry, std::move(c->second.serial)});
    }
    return out;
  }

  std::unique_ptr<HidDevice> open_path(const std::string& path) override {
    auto c = connect_hello(path);
    if (!c) return nullptr;
    return std::make_unique<TcpDevice>(c->first);
  }

  std::string start_error() const override {
    return winsock_started() ? std::string() : "Windows sockets could not be started";
  }

 private:
  std::vector<std::string> entries_;
};

}  // namespace

std::shared_ptr<HidAccess> make_socket_access(const std::string& sockets) {
  std::vector<std::string> entries;
  for (auto& entry : wire::split_simulators(sockets)) {
    if (wire::tcp_entry(entry))
      entries.push_back(std::move(entry));
    else
      trace::line("WARN: VELMOR_SIMULATOR: " + entry +
                  " is ignored: on Windows the simulated unit is reached as tcp:127.0.0.1:PORT.");
  }
  return std::make_shared<TcpAccess>(std::move(entries));
}

}  // namespace communication
