#pragma once
// The simulator's wire on POSIX systems: Unix-domain stream sockets opened
// close-on-exec that never raise SIGPIPE, and 64-byte reports cut out of the
// byte stream. Used by the simulator, the host's socket backend and the test
// tools alike, so that all of them frame the wire the same way.
//
// Threading: the functions keep no state and may be called from any thread;
// a ReportReader belongs to the one thread that reads its socket.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "communication/sim_socket.h"
#include "util/posix_fd.h"

namespace communication::sim_socket {

// Flags for every send on the wire: a peer that has gone must give an error,
// not a SIGPIPE. Where the system has SO_NOSIGPIPE (macOS: its older headers
// lack MSG_NOSIGNAL, and the socket option is its documented way), every
// socket carries that option as well; see adopt().
#ifdef MSG_NOSIGNAL
inline constexpr int SEND_FLAGS = MSG_NOSIGNAL | MSG_DONTWAIT;
#else
inline constexpr int SEND_FLAGS = MSG_DONTWAIT;
#endif

// Gives a new socket the options every wire socket has; closes it and
// returns -1 (errno set) when that fails.
inline int adopt(int fd) {
  if (fd < 0) return -1;
  bool ok = util::set_cloexec(fd);
#ifdef SO_NOSIGPIPE
  int one = 1;
  ok = ok && ::setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &one, sizeof one) == 0;
#endif
  if (!ok) {
    int err = errno;
    ::close(fd);
    errno = err;
    return -1;
  }
  return fd;
}

inline int stream_socket() {
#ifdef SOCK_CLOEXEC
  return adopt(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
#else
  return adopt(::socket(AF_UNIX, SOCK_STREAM, 0));
#endif
}

inline int accept_stream(int listen_fd) { return adopt(::accept(listen_fd, nullptr, nullptr)); }

// The address of a socket path; false when the path does not fit.
inline bool socket_address(const std::string& path, sockaddr_un& addr) {
  addr = sockaddr_un{};
  addr.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, path.data(), path.size());
  return true;
}

// A connected socket to `path`, or -1.
inline int connect_stream(const std::string& path) {
  sockaddr_un addr;
  if (!socket_address(path, addr)) return -1;
  int fd = stream_socket();
  if (fd < 0) return -1;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The loopback address with this port.
inline sockaddr_in loopback_address(std::uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}

// Reports go out at once, not held back to fill a segment.
inline bool set_nodelay(int fd) {
  int one = 1;
  return ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) == 0;
}

inline int tcp_socket() {
#ifdef SOCK_CLOEXEC
  int fd = adopt(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
#else
  int fd = adopt(::socket(AF_INET, SOCK_STREAM, 0));
#endif
  if (fd >= 0 && !set_nodelay(fd)) {
    int err = errno;
    ::close(fd);
    errno = err;
    return -1;
  }
  return fd;
}

// A connected socket to the loopback port, or -1.
inline int connect_tcp(TcpAddress address) {
  int fd = tcp_socket();
  if (fd < 0) return -1;
  sockaddr_in addr = loopback_address(address.port);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A connected socket to one entry of VELMOR_SIMULATOR: a socket path or
// "tcp:127.0.0.1:PORT"; -1 when it cannot be reached.
inline int connect_entry(const std::string& entry) {
  if (!is_tcp_entry(entry)) return connect_stream(entry);
  auto address = tcp_entry(entry);
  return address ? connect_tcp(*address) : -1;
}

// poll() on one descriptor, resumed after signals, within one overall limit
// (negative: no limit). The number of ready descriptors, 0 on timeout, -1 on error.
// Milliseconds left until `deadline`, never below 0; -1 (no limit) when the
// limit it was made from was negative.
inline int ms_left(std::chrono::steady_clock::time_point deadline, int timeout_ms) {
  if (timeout_ms < 0) return -1;
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
  return ms > 0 ? static_cast<int>(ms) : 0;
}

inline int poll_one(int fd, short events, int timeout_ms, short& revents) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    const int left = ms_left(deadline, timeout_ms);
    pollfd p{fd, events, 0};
    int rc = ::poll(&p, 1, left);
    if (rc < 0 && errno == EINTR) continue;
    revents = p.revents;
    return rc;
  }
}

// What one step on the wire came to.
enum class Io {
  done,    // a whole report was taken (or sent)
  again,   // nothing whole yet: try again when the socket is ready
  closed,  // the peer hung up; mid-report too, which is the same unplug
  failed,  // an error, in errno
};

// Cuts whole reports out of the byte stream of one connection. A report may
// arrive in pieces; the pieces are kept until it is whole, and a piece is
// never taken for a report.
class ReportReader {
 public:
  // One receive that does not block.
  Io receive(int fd, std::uint8_t (&out)[REPORT_BYTES]) {
    ssize_t n = ::recv(fd, buf_ + have_, REPORT_BYTES - have_, MSG_DONTWAIT);
    if (n == 0) return Io::closed;
    if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? Io::again : Io::failed;
    have_ += static_cast<std::size_t>(n);
    if (have_ < REPORT_BYTES) return Io::again;
    std::memcpy(out, buf_, REPORT_BYTES);
    have_ = 0;
    return Io::done;
  }

  // Waits up to timeout_ms (negative: no limit) for a whole report; again
  // when the time ran out first.
  Io read(int fd, std::uint8_t (&out)[REPORT_BYTES], int timeout_ms) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
      const int left = ms_left(deadline, timeout_ms);
      short revents = 0;
      int rc = poll_one(fd, POLLIN, left, revents);
      if (rc < 0) return Io::failed;
      if (rc == 0) return Io::again;
      Io got = receive(fd, out);
      if (got != Io::again || left == 0) return got;
    }
  }

  // Bytes of a report begun but not yet whole.
  std::size_t pending() const { return have_; }

 private:
  std::uint8_t buf_[REPORT_BYTES];
  std::size_t have_ = 0;
};

// Sends what the socket takes now of data[sent, size), without blocking:
// done once all of it is sent, again when the socket is full.
inline Io send_some(int fd, const std::uint8_t* data, std::size_t size, std::size_t& sent) {
  while (sent < size) {
    ssize_t n = ::send(fd, data + sent, size - sent, SEND_FLAGS);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return Io::again;
    if (n < 0 && (errno == EPIPE || errno == ECONNRESET)) return Io::closed;
    if (n == 0) errno = EPIPE;
    return Io::failed;
  }
  return Io::done;
}

// Sends all of data[sent, size), waiting for room up to timeout_ms overall:
// again when the time ran out first (`sent` says how far it got).
inline Io send_all(int fd, const std::uint8_t* data, std::size_t size, int timeout_ms, std::size_t& sent) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    Io r = send_some(fd, data, size, sent);
    if (r != Io::again) return r;
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (ms <= 0) return Io::again;
    short revents = 0;
    int rc = poll_one(fd, POLLOUT, static_cast<int>(ms), revents);
    if (rc < 0) return Io::failed;
    if (rc == 0) return Io::again;
  }
}

}  // namespace communication::sim_socket
