// The converters of velmor-unit-sim programs, reached over their local
// sockets or loopback TCP ports. One connection is one open handle; the wire
// is described in sim_socket.h.
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "communication/hid_access.h"
#include "communication/sim_socket.h"
#include "communication/sim_socket_posix.h"

namespace communication {
namespace {

namespace wire = sim_socket;

class SocketDevice : public HidDevice {
 public:
  explicit SocketDevice(int fd) : fd_(fd) {}
  ~SocketDevice() override { ::close(fd_); }

  bool write(const Report& report) override {
    std::lock_guard lock(write_mutex_);  // two writers must not interleave their bytes
    if (gone_) return fail("the simulated converter has gone away");
    std::size_t sent = 0;
    switch (wire::send_all(fd_, report.data(), report.size(), wire::WRITE_TIMEOUT_MS, sent)) {
      case wire::Io::done:
        return true;
      case wire::Io::again:
        // Half a report on the wire leaves the stream out of step for good.
        if (sent > 0) return lose(ETIMEDOUT);
        return fail("the simulated converter did not take the report in time");
      case wire::Io::closed:
        return lose(EPIPE);
      case wire::Io::failed:
        break;
    }
    return lose(errno);
  }

  std::optional<std::vector<std::uint8_t>> read(int timeout_ms) override {
    std::lock_guard lock(read_mutex_);
    if (gone_) return std::nullopt;
    std::uint8_t buf[wire::REPORT_BYTES];
    switch (reader_.read(fd_, buf, timeout_ms)) {
      case wire::Io::done:
        return std::vector<std::uint8_t>(buf, buf + sizeof buf);
      case wire::Io::again:
        return std::vector<std::uint8_t>{};
      case wire::Io::closed:
        lose(ECONNRESET);  // the simulator closed the connection (unplugged)
        return std::nullopt;
      case wire::Io::failed:
        break;
    }
    lose(errno);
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
  std::mutex write_mutex_, read_mutex_;
  wire::ReportReader reader_;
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

// The socket paths and TCP ports a VELMOR_SIMULATOR value names, looked up
// afresh at every call, since units come and go.
std::vector<std::string> socket_paths(const std::string& sockets) {
  std::vector<std::string> out;
  for (auto& part : wire::split_simulators(sockets)) {
    std::error_code ec;
    if (wire::is_tcp_entry(part) || !std::filesystem::is_directory(part, ec)) {
      out.push_back(std::move(part));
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
  int fd = wire::connect_entry(path);
  if (fd < 0) return std::nullopt;
  wire::ReportReader reader;
  std::uint8_t buf[wire::REPORT_BYTES];
  auto hello = reader.read(fd, buf, wire::HELLO_TIMEOUT_MS) == wire::Io::done ? wire::parse_hello(buf, sizeof buf)
                                                                              : std::nullopt;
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
      if (!c) {
        // Like a device node this user may not open: listed, so that the
        // person waiting learns why it is never taken.
        if (open_denied(path)) out.push_back(HidDeviceInfo{path, {}});
        continue;
      }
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

  // An entry that names nothing, or a file that is no socket, is most
  // likely a typo or a simulator not started yet: a wait for it would
  // otherwise go on without a word.
  std::string warning() const override {
    std::string text;
    std::size_t pos = 0;
    while (pos <= sockets_.size()) {
      const std::size_t colon = std::min(sockets_.find(':', pos), sockets_.size());
      const std::string part = sockets_.substr(pos, colon - pos);
      pos = colon + 1;
      if (part.empty()) continue;
      std::error_code ec;
      const auto status = std::filesystem::status(part, ec);
      std::string what;
      if (!std::filesystem::exists(status))
        what = "there is nothing at " + part;
      else if (!std::filesystem::is_socket(status) && !std::filesystem::is_directory(status))
        what = part + " is no socket";
      if (what.empty()) continue;
      text += fmt::format("{}VELMOR_SIMULATOR: {}; start velmor-unit-sim --socket {}, or correct VELMOR_SIMULATOR.",
                          text.empty() ? "" : " ", what, part);
    }
    return text;
  }

 private:
  std::string sockets_;
};

}  // namespace

std::shared_ptr<HidAccess> make_socket_access(const std::string& sockets) {
  return std::make_shared<SocketAccess>(sockets);
}

}  // namespace communication
