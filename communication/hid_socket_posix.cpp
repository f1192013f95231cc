// The converters of velmor-unit-sim programs, reached over their local
// sockets. One connection is one open handle; the wire is described in
// sim_socket.h.
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "communication/hid_access.h"
#include "communication/sim_socket.h"

namespace communication {
namespace {

using Clock = std::chrono::steady_clock;

// poll() on one descriptor, resumed after signals, within one overall limit
// (negative: no limit). The number of ready descriptors, 0 on timeout, -1 on error.
int poll_one(int fd, short events, int timeout_ms, short& revents) {
  auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    int left = -1;
    if (timeout_ms >= 0) {
      auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      left = ms > 0 ? static_cast<int>(ms) : 0;
    }
    pollfd p{fd, events, 0};
    int rc = ::poll(&p, 1, left);
    if (rc < 0 && errno == EINTR) continue;
    revents = p.revents;
    return rc;
  }
}

class SocketDevice : public HidDevice {
 public:
  explicit SocketDevice(int fd) : fd_(fd) {}
  ~SocketDevice() override { ::close(fd_); }

  bool write(const Report& report) override {
    for (;;) {
      if (gone_) return fail("the simulated converter has gone away");
      short revents = 0;
      int rc = poll_one(fd_, POLLOUT, sim_socket::WRITE_TIMEOUT_MS, revents);
      if (rc == 0) return fail("the simulated converter did not take the report in time");
      if (rc < 0) return lose(errno);
      ssize_t n = ::send(fd_, report.data(), report.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n == static_cast<ssize_t>(report.size())) return true;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;  // raced the other thread
      return lose(n < 0 ? errno : EPIPE);
    }
  }

  std::optional<std::vector<std::uint8_t>> read(int timeout_ms) override {
    if (gone_) return std::nullopt;
    short revents = 0;
    int rc = poll_one(fd_, POLLIN, timeout_ms, revents);
    if (rc == 0) return std::vector<std::uint8_t>{};
    if (rc < 0) {
      lose(errno);
      return std::nullopt;
    }
    std::uint8_t buf[REPORT_SIZE];
    ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0) return std::vector<std::uint8_t>(buf, buf + n);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return std::vector<std::uint8_t>{};
    lose(n < 0 ? errno : ECONNRESET);  // 0: the simulator closed the connection (unplugged)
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
    error_ = std::string("the simulated converter has gone away: ") + std::strerror(err);
    return false;
  }

  const int fd_;
  std::atomic<bool> gone_{false};
  mutable std::mutex mutex_;
  std::string error_;
};

// Name order with digit runs compared as numbers, so unit-2 comes before unit-10.
bool natural_less(const std::string& a, const std::string& b) {
  std::size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    auto digit = [](char c) { return c >= '0' && c <= '9'; };
    if (digit(a[i]) && digit(b[j])) {
      std::size_t i0 = i, j0 = j;
      while (i < a.size() && digit(a[i])) ++i;
      while (j < b.size() && digit(b[j])) ++j;
      std::string_view x(a.data() + i0, i - i0), y(b.data() + j0, j - j0);
      while (x.size() > 1 && x[0] == '0') x.remove_prefix(1);
      while (y.size() > 1 && y[0] == '0') y.remove_prefix(1);
      if (x.size() != y.size()) return x.size() < y.size();
      if (x != y) return x < y;
    } else {
      if (a[i] != b[j]) return a[i] < b[j];
      ++i;
      ++j;
    }
  }
  return a.size() - i < b.size() - j;
}

// The socket paths a VELMOR_SIMULATOR value names, looked up afresh at every
// call, since units come and go.
std::vector<std::string> socket_paths(const std::string& sockets) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  while (pos <= sockets.size()) {
    std::size_t colon = std::min(sockets.find(':', pos), sockets.size());
    std::string part = sockets.substr(pos, colon - pos);
    pos = colon + 1;
    if (part.empty()) continue;
    std::error_code ec;
    if (!std::filesystem::is_directory(part, ec)) {
      out.push_back(part);
      continue;
    }
    std::vector<std::string> found;
    for (const auto& entry : std::filesystem::directory_iterator(part, ec))
      if (entry.is_socket(ec)) found.push_back(entry.path().string());
    std::sort(found.begin(), found.end(), natural_less);
    out.insert(out.end(), found.begin(), found.end());
  }
  return out;
}

// Connects and waits for the hello. Only a simulator with a converter plugged
// in greets.
std::optional<std::pair<int, sim_socket::Hello>> connect_hello(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof addr.sun_path) return std::nullopt;
  std::memcpy(addr.sun_path, path.data(), path.size());
  int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return std::nullopt;
  }
  short revents = 0;
  std::uint8_t buf[REPORT_SIZE];
  ssize_t n = -1;
  if (poll_one(fd, POLLIN, sim_socket::HELLO_TIMEOUT_MS, revents) > 0) n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
  auto hello = n > 0 ? sim_socket::parse_hello(buf, static_cast<std::size_t>(n)) : std::nullopt;
  if (!hello) {
    ::close(fd);
    return std::nullopt;
  }
  return std::pair{fd, std::move(*hello)};
}

class SocketAccess : public HidAccess {
 public:
  explicit SocketAccess(std::string sockets) : sockets_(std::move(sockets)) {}

  std::unique_ptr<HidDevice> open(std::uint16_t vendor_id, std::uint16_t product_id) override {
    for (const auto& path : socket_paths(sockets_)) {
      auto c = connect_hello(path);
      if (!c) continue;
      // Only a converter with the ids asked for counts as found.
      if (c->second.vendor_id == vendor_id && c->second.product_id == product_id)
        return std::make_unique<SocketDevice>(c->first);
      ::close(c->first);
    }
    return nullptr;
  }

  // Listing connects to each simulator and hangs up after its hello; to the
  // simulated unit that is a host opening and closing the converter.
  std::vector<HidDeviceInfo> enumerate(std::uint16_t vendor_id, std::uint16_t product_id) override {
    std::vector<HidDeviceInfo> out;
    for (const auto& path : socket_paths(sockets_)) {
      auto c = connect_hello(path);
      if (!c) continue;
      ::close(c->first);
      if (c->second.vendor_id == vendor_id && c->second.product_id == product_id)
        out.push_back(HidDeviceInfo{path, std::move(c->second.serial)});
    }
    return out;
  }

  std::unique_ptr<HidDevice> open_path(const std::string& path) override {
    auto c = connect_hello(path);
    if (!c) return nullptr;
    return std::make_unique<SocketDevice>(c->first);
  }

 private:
  std::string sockets_;
};

}  // namespace

std::shared_ptr<HidAccess> make_socket_access(const std::string& sockets) {
  return std::make_shared<SocketAccess>(sockets);
}

}  // namespace communication
