// The unit's converter served on a local socket or a loopback TCP port:
// every connection is one
// host's open handle, carried by two threads (host -> converter and
// converter -> host).
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <fmt/format.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <list>
#include <mutex>
#include <thread>

#include "communication/sim_socket.h"
#include "communication/sim_socket_posix.h"
#include "sim/core.h"
#include "sim/unit.h"

namespace sim {
namespace {

namespace wire = communication::sim_socket;

// How often a waiting connection thread looks whether it should end.
constexpr int SLICE_MS = 100;

// One connected host. Both threads hold a reference to this object, so it stays on the heap at one
// address until reap() has joined them. Only then are the converter handle and the descriptor
// given up, so neither thread can touch a descriptor number that the system has handed out again.
struct Conn {
  int fd = -1;
  int id = 0;
  std::unique_ptr<communication::HidDevice> device;
  std::thread up, down;
  std::atomic<bool> closing{false};
  // Threads that have not finished yet; each takes one off as its last act, and at 0 reap() may
  // collect the connection without a long wait.
  std::atomic<int> running{2};
};

}  // namespace

// The acceptor thread alone adds connections, and removes them until the destructor has joined it.
// The mutex is for connections(), which may look at the list from another thread meanwhile.
struct SocketServer::Impl {
  Unit& unit;
  std::string path;                          // a Unix-domain socket's, or
  std::optional<wire::TcpAddress> tcp;       // a loopback port
  std::string error;
  int listen_fd = -1;
  // The byte the destructor writes here is never read, so the read end stays ready and one byte
  // wakes the acceptor and every uplink.
  int wake[2] = {-1, -1};
  // Set only after our own bind, so the destructor never removes a path that belongs to someone
  // else.
  bool bound = false;
  std::atomic<bool> stop{false};
  std::thread acceptor;
  mutable std::mutex mutex;
  std::list<std::unique_ptr<Conn>> conns;
  int next_id = 1;

  Impl(Unit& u, std::string p) : unit(u), path(std::move(p)) {}
  Impl(Unit& u, wire::TcpAddress a) : unit(u), tcp(a) {}

  void note(const std::string& text) { unit.core()->note(text); }

  bool setup();
  bool bind_unix();
  bool bind_tcp();
  void accept_loop();
  void serve(int fd);
  void uplink(Conn& c);
  void downlink(Conn& c);
  void reap(bool all);
};

// Starts the acceptor last, when all it uses is in place. On failure whatever was opened stays in
// the members, for the destructor to close.
bool SocketServer::Impl::setup() {
  if (!(tcp ? bind_tcp() : bind_unix())) return false;
  if (!util::make_pipe(wake)) {
    error = fmt::format("pipe: {}", std::strerror(errno));
    return false;
  }
  acceptor = std::thread([this] { accept_loop(); });
  return true;
}

bool SocketServer::Impl::bind_tcp() {
  listen_fd = wire::tcp_socket();
  if (listen_fd < 0) {
    error = fmt::format("socket: {}", std::strerror(errno));
    return false;
  }
  int one = 1;
  ::setsockopt(listen_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr = wire::loopback_address(tcp->port);
  if (::bind(listen_fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    error = fmt::format("bind {}: {}", wire::tcp_name(*tcp), std::strerror(errno));
    return false;
  }
  // Asked for port 0, the system picks a free one, say 49731. Reading the address back puts 49731
  // in `tcp`, so address() names a port a host can connect to.
  socklen_t size = sizeof addr;
  if (::getsockname(listen_fd, reinterpret_cast<sockaddr*>(&addr), &size) != 0 || ::listen(listen_fd, 8) != 0) {
    error = fmt::format("listen {}: {}", wire::tcp_name(*tcp), std::strerror(errno));
    return false;
  }
  tcp->port = ntohs(addr.sin_port);
  return true;
}

bool SocketServer::Impl::bind_unix() {
  sockaddr_un addr{};
  // The limit leaves a byte for the terminating zero: with the 108 bytes Linux has in sun_path,
  // the message says 1 to 107.
  if (!wire::socket_address(path, addr)) {
    error = fmt::format("socket path must have 1 to {} characters: {}", sizeof addr.sun_path - 1, path);
    return false;
  }

  struct stat st {};
  // lstat looks at the path itself, so a symbolic link is refused below even when it leads to a
  // socket.
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) {
      error = fmt::format("{} exists and is not a socket; not touching it", path);
      return false;
    }
    // A socket left by an ended simulator is removed; a live one is not ours to take.
    int probe = wire::connect_stream(path);
    bool live = probe >= 0;
    if (live) ::close(probe);
    if (live) {
      error = fmt::format("{} is served by another simulator", path);
      return false;
    }
    // bind fails on a path that exists, even if nobody listens there, so the old name has to go
    // first.
    if (::unlink(path.c_str()) != 0) {
      error = fmt::format("cannot remove the stale socket {}: {}", path, std::strerror(errno));
      return false;
    }
  }

  listen_fd = wire::stream_socket();
  if (listen_fd < 0) {
    error = fmt::format("socket: {}", std::strerror(errno));
    return false;
  }
  if (::bind(listen_fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    error = fmt::format("bind {}: {}", path, std::strerror(errno));
    return false;
  }
  // Noted before chmod and listen, so that a failure in either still has the destructor remove the
  // socket.
  bound = true;
  // The unit is this user's: nobody else may connect (set before listening, so no one slips in).
  if (::chmod(path.c_str(), S_IRUSR | S_IWUSR) != 0 || ::listen(listen_fd, 8) != 0) {
    error = fmt::format("listen {}: {}", path, std::strerror(errno));
    return false;
  }
  return true;
}

void SocketServer::Impl::accept_loop() {
  while (!stop) {
    pollfd p[2] = {{listen_fd, POLLIN, 0}, {wake[0], POLLIN, 0}};
    // The timeout is for reap(): on a server no new host comes to, ended connections would
    // otherwise keep their threads, descriptors and converter handles.
    int rc = ::poll(p, 2, 1000);
    reap(false);
    if (rc < 0 && errno != EINTR) break;
    if (stop || (p[1].revents & POLLIN)) break;
    if (!(p[0].revents & POLLIN)) continue;
    int fd = wire::accept_stream(listen_fd);
    if (fd >= 0 && tcp) wire::set_nodelay(fd);
    if (fd >= 0) serve(fd);
  }
}

// Takes ownership of `fd`: it is closed here on failure, or by reap() later. The converter is
// opened before the hello goes out, so a host that gets a hello has a converter behind it.
void SocketServer::Impl::serve(int fd) {
  auto device = unit.hid_access()->open(protocol::VENDOR_ID, protocol::PRODUCT_ID);
  if (!device) {
    note("connection closed: no converter plugged in");
    ::close(fd);
    return;
  }
  auto hello = communication::sim_socket::make_hello(protocol::VENDOR_ID, protocol::PRODUCT_ID, unit.core()->serial());
  // A new connection has room for one block.
  std::size_t sent = 0;
  // Anything short of the whole hello, a full socket included, ends the connection; the open
  // converter handle goes with `device`.
  if (wire::send_some(fd, hello.data(), hello.size(), sent) != wire::Io::done) {
    ::close(fd);
    return;
  }
  auto c = std::make_unique<Conn>();
  c->fd = fd;
  c->device = std::move(device);
  // Moving the unique_ptr into the list does not move the Conn, so this reference stays good after
  // `c` is empty.
  Conn& ref = *c;
  {
    std::lock_guard lock(mutex);
    c->id = next_id++;
    conns.push_back(std::move(c));
  }
  note(fmt::format("host {} connected", ref.id));
  // The list holds the connection before its threads run, yet reap() cannot take it in between:
  // `running` starts at 2, and reap() runs on this same thread or after it has ended.
  ref.up = std::thread([this, &ref] { uplink(ref); });
  ref.down = std::thread([this, &ref] { downlink(ref); });
}

// Host -> converter: each whole block is one output report.
void SocketServer::Impl::uplink(Conn& c) {
  // Lives across turns of the loop, so a report that arrives in pieces is put together over
  // several receives.
  wire::ReportReader reader;
  while (!stop && !c.closing) {
    pollfd p[2] = {{c.fd, POLLIN, 0}, {wake[0], POLLIN, 0}};
    // No timeout: the wait ends when the host sends or closes, when downlink() or reap() shuts the
    // socket down, or when the wake pipe becomes readable.
    int rc = ::poll(p, 2, -1);
    if (rc < 0 && errno == EINTR) continue;
    if (rc < 0 || (p[1].revents & POLLIN)) break;
    communication::Report report{};
    std::uint8_t block[wire::REPORT_BYTES];
    auto got = reader.receive(c.fd, block);
    if (got == wire::Io::again) continue;
    if (got != wire::Io::done) {
      // The host closed the connection; a report it left unfinished is dropped.
      if (reader.pending() > 0) note(fmt::format("host {}: dropped an unfinished report of {} bytes", c.id, reader.pending()));
      break;
    }
    std::memcpy(report.data(), block, report.size());
    // A failed write alone does not end the connection; downlink() is the one that finds the
    // converter gone and sets `closing`.
    if (!c.device->write(report) && c.closing) break;
  }
  // Downlink sees this after its current read, at most about a slice later, and shuts the socket
  // down.
  c.closing = true;
  --c.running;
}

// Converter -> host: every input report, until the converter goes away.
void SocketServer::Impl::downlink(Conn& c) {
  while (!stop && !c.closing) {
    // Three outcomes: no value ends the connection, an empty report sends the loop round to look
    // at the flags again, and bytes go to the host.
    auto report = c.device->read(SLICE_MS);
    if (!report) {
      // Unplugged: the host sees its device go.
      c.closing = true;
      ::shutdown(c.fd, SHUT_RDWR);
      break;
    }
    if (report->empty()) continue;
    // Counts across tries, so a report taken in part continues where it stopped: with 40 of 64
    // bytes gone, the next try sends the last 24.
    std::size_t sent = 0;
    for (;;) {
      auto r = wire::send_some(c.fd, report->data(), report->size(), sent);
      if (r == wire::Io::done) break;
      if (r != wire::Io::again) {
        // The break leaves only the inner loop; the flag is what ends the outer one.
        c.closing = true;
        break;
      }
      // The host is not reading: wait for room, as its HID buffer would.
      pollfd p{c.fd, POLLOUT, 0};
      ::poll(&p, 1, SLICE_MS);
      if (stop || c.closing) break;
    }
  }
  c.closing = true;
  ::shutdown(c.fd, SHUT_RDWR);
  --c.running;
}

// Ended connections are moved out under the lock and joined after it is released, so connections()
// need not wait for a thread to end. With `all`, running ones are taken too, and the flag and
// shutdown below make them end.
void SocketServer::Impl::reap(bool all) {
  std::list<std::unique_ptr<Conn>> done;
  {
    std::lock_guard lock(mutex);
    for (auto it = conns.begin(); it != conns.end();) {
      if (all || (*it)->running == 0) {
        done.push_back(std::move(*it));
        it = conns.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& c : done) {
    c->closing = true;
    ::shutdown(c->fd, SHUT_RDWR);
    // Both joins come before the handle and the descriptor are released, since either thread may
    // still be using them.
    if (c->up.joinable()) c->up.join();
    if (c->down.joinable()) c->down.join();
    c->device.reset();
    ::close(c->fd);
    if (!stop) note(fmt::format("host {} disconnected", c->id));
  }
}

SocketServer::SocketServer(Unit& unit, std::string path) : impl_(std::make_unique<Impl>(unit, std::move(path))) {
  impl_->setup();  // a failure is left in error() for the owner to report
}

SocketServer::SocketServer(Unit& unit, communication::sim_socket::TcpAddress address)
    : impl_(std::make_unique<Impl>(unit, address)) {
  impl_->setup();
}

// The order matters: the acceptor is joined first, so no connection can be added after reap(true)
// has emptied the list, and the wake pipe is closed last, when no thread polls it.
SocketServer::~SocketServer() {
  impl_->stop = true;
  if (impl_->wake[1] >= 0) {
    char b = 1;
    [[maybe_unused]] auto n = ::write(impl_->wake[1], &b, 1);
  }
  if (impl_->acceptor.joinable()) impl_->acceptor.join();
  impl_->reap(true);
  if (impl_->listen_fd >= 0) ::close(impl_->listen_fd);
  if (impl_->bound) ::unlink(impl_->path.c_str());
  for (int fd : impl_->wake)
    if (fd >= 0) ::close(fd);
}

std::string SocketServer::address() const { return impl_->tcp ? wire::tcp_name(*impl_->tcp) : impl_->path; }

// The thread is started only when setup() has fully succeeded, so this doubles as the success
// flag.
bool SocketServer::listening() const { return impl_->acceptor.joinable(); }

const std::string& SocketServer::error() const { return impl_->error; }

// Leaves out connections that are ending but not yet reaped, so the count can drop before
// "disconnected" is noted.
std::size_t SocketServer::connections() const {
  std::lock_guard lock(impl_->mutex);
  std::size_t n = 0;
  for (const auto& c : impl_->conns)
    if (!c->closing) ++n;
  return n;
}

}  // namespace sim
