// The converter of a velmor-unit-sim, reached over its local socket. One
// connection is one open handle; the wire is described in sim_socket.h.
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>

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

class SocketAccess : public HidAccess {
 public:
  explicit SocketAccess(std::string path) : path_(std::move(path)) {}

  std::unique_ptr<HidDevice> open(std::uint16_t vendor_id, std::uint16_t product_id) override {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path_.empty() || path_.size() >= sizeof addr.sun_path) return nullptr;
    std::memcpy(addr.sun_path, path_.data(), path_.size());
    int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0) return nullptr;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd);
      return nullptr;
    }
    // Only a simulator with a converter plugged in greets, and only a
    // converter with the ids asked for counts as found.
    short revents = 0;
    std::uint8_t buf[REPORT_SIZE];
    ssize_t n = -1;
    if (poll_one(fd, POLLIN, sim_socket::HELLO_TIMEOUT_MS, revents) > 0) n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    auto ids = n > 0 ? sim_socket::parse_hello(buf, static_cast<std::size_t>(n)) : std::nullopt;
    if (!ids || ids->first != vendor_id || ids->second != product_id) {
      ::close(fd);
      return nullptr;
    }
    return std::make_unique<SocketDevice>(fd);
  }

 private:
  std::string path_;
};

}  // namespace

std::shared_ptr<HidAccess> make_socket_access(const std::string& socket_path) {
  return std::make_shared<SocketAccess>(socket_path);
}

}  // namespace communication
