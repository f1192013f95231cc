// The unit's UART on a pseudo-terminal. The master side stands for the
// adapter: what the host writes to the slave is read here and paced out to
// the unit at the host's speed, and what the unit sends is written here for
// the host to read. The host's speed is read on the master side, where the
// slave's settings show.
//
// When the host sets its speed is learnt from the pseudo-terminal itself
// where it can tell: with the master in packet mode and the slave's EXTPROC
// flag set, every change of the slave's settings leaves a notice that the
// master reads ahead of the bytes written after the change (Linux: the
// notice goes ahead of any byte not read yet, so a byte written just before
// a change and not yet read here counts at the new speed; the host gives the
// line a byte's wire time, at least, before it changes speed). Where packet
// mode or EXTPROC is missing, the speed is looked at often after each write
// instead. Bytes from the unit take the host's speed at the moment they are
// handed to the pseudo-terminal, after every notice that waits has been read.
#include "sim/pty_server.h"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <fmt/format.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "protocol/converter.h"
#include "sim/core.h"
#include "sim/tty_speed.h"
#include "sim/uart_host.h"
#include "util/posix_fd.h"

namespace sim {
namespace {

// How often the host's speed and whether a host has the slave open are looked
// at while nothing else wakes the thread.
constexpr int CHECK_MS = 100;
// Without notices: a host changes its speed right after it writes (a run
// request, a poke), so for a while after each write its speed is looked at
// every millisecond, so the unit's answer at the new speed is not taken for
// garbage.
constexpr int AFTER_WRITE_MS = 200;

// True when the host's settings leave notices: EXTPROC set on the slave
// (through the master, where the slave's settings show). A host that cleared
// it gets it back (its own change has left its notice already). The settings
// just read are written back with the flag: a host that changed them again in
// between would lose that change, but a serial port library that sets raw
// mode (cfmakeraw) leaves the flag alone, so this is rare.
bool notices_kept(int master) {
#if defined(EXTPROC)
  termios t{};
  if (::tcgetattr(master, &t) != 0) return false;
  if (t.c_lflag & EXTPROC) return true;
  t.c_lflag |= EXTPROC;
  return ::tcsetattr(master, TCSANOW, &t) == 0;
#else
  (void)master;
  return false;
#endif
}

// Packet mode on the master, and EXTPROC on the slave: false where either is
// missing.
bool ask_for_notices(int master) {
#if defined(TIOCPKT) && defined(TIOCPKT_IOCTL) && defined(EXTPROC)
  int on = 1;
  return ::ioctl(master, TIOCPKT, &on) == 0 && notices_kept(master);
#else
  (void)master;
  return false;
#endif
}

// Bytes from the unit that wait for a host that does not read; more are lost,
// as an adapter's receive buffer overruns.
constexpr std::size_t HOST_RX_BUFFER = 65536;
constexpr std::size_t READ_CHUNK = 4096;

using Clock = std::chrono::steady_clock;

}  // namespace

struct PtyServer::Impl final : UartHost {
  Unit& unit;
  std::string link, device, error;
  int master = -1;
  int wake[2] = {-1, -1};
  bool linked = false;
  bool attached = false;
  bool notices = false;  // the host's changes of settings arrive as notices
  std::atomic<bool> stop{false};
  std::thread thread;

  // From the simulation thread to this server's thread.
  std::mutex mutex;
  struct Sent {
    std::uint8_t byte;
    int divisor;  // of the speed the unit sent it at
  };
  std::deque<Sent> incoming;
  bool signalled = false;
  std::uint64_t lost = 0;

  Impl(Unit& u, std::string l) : unit(u), link(std::move(l)) {}

  void note(const std::string& text) { unit.core()->note(text); }

  void from_unit(std::uint8_t byte, int tx_divisor) override {
    std::lock_guard lock(mutex);
    if (incoming.size() >= HOST_RX_BUFFER) {
      ++lost;
      return;
    }
    incoming.push_back({byte, tx_divisor});
    if (!signalled) {
      signalled = true;
      char b = 1;
      [[maybe_unused]] auto n = ::write(wake[1], &b, 1);  // non-blocking: never holds up the unit
    }
  }

  bool setup();
  bool make_link();
  void serve();
};

bool PtyServer::Impl::setup() {
#ifdef __linux__
  master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
#else
  // macOS takes no O_CLOEXEC here.
  master = ::posix_openpt(O_RDWR | O_NOCTTY);
  if (master >= 0 && !util::set_cloexec(master)) {
    ::close(master);
    master = -1;
  }
#endif
  if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) {
    error = fmt::format("cannot create a pseudo-terminal: {}", std::strerror(errno));
    return false;
  }
  char name[128];
  if (::ptsname_r(master, name, sizeof name) != 0) {
    error = fmt::format("cannot name the pseudo-terminal: {}", std::strerror(errno));
    return false;
  }
  device = name;
  // Raw, so that nothing the unit sends is echoed back to it or changed on
  // the way; a host that opens the port sets its own mode on top.
  termios t{};
  if (::tcgetattr(master, &t) == 0) {
    ::cfmakeraw(&t);
    ::tcsetattr(master, TCSANOW, &t);
  }
  notices = ask_for_notices(master);
  // The master reports a hang-up only once a slave has been closed: open and
  // close it once, so that "no host yet" looks like "host gone".
  int slave = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (slave >= 0) ::close(slave);
  if (::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) | O_NONBLOCK) != 0 || !util::make_pipe(wake, true)) {
    error = fmt::format("cannot set up the pseudo-terminal: {}", std::strerror(errno));
    return false;
  }
  if (!make_link()) return false;
  if (!unit.core()->attach_uart_host(*this)) {
    error = "the unit's UART is wired to another host already";
    return false;
  }
  attached = true;
  note(fmt::format("UART served on {} (linked at {})", device, link));
  thread = std::thread([this] { serve(); });
  return true;
}

bool PtyServer::Impl::make_link() {
  struct stat st {};
  if (::lstat(link.c_str(), &st) == 0 && !S_ISLNK(st.st_mode)) {
    error = fmt::format("{} exists and is not a symbolic link; not touching it", link);
    return false;
  }
  // Made beside it and renamed over it, so the path never names nothing or something half made.
  std::string tmp = fmt::format("{}.tmp{}", link, ::getpid());
  ::unlink(tmp.c_str());
  if (::symlink(device.c_str(), tmp.c_str()) != 0 || ::rename(tmp.c_str(), link.c_str()) != 0) {
    error = fmt::format("cannot link {} to {}: {}", link, device, std::strerror(errno));
    ::unlink(tmp.c_str());
    return false;
  }
  linked = true;
  return true;
}

void PtyServer::Impl::serve() {
  auto core = unit.core();
  bool host = false;                 // a host has the slave open
  std::vector<Sent> out;             // for the host, not yet taken by the pseudo-terminal
  std::vector<std::uint8_t> in;      // from the host, not yet taken by the line
  std::vector<std::uint8_t> packet(READ_CHUNK + 1);
  std::vector<std::uint8_t> sending;
  std::uint64_t reported_lost = 0;
  int host_divisor = 0;              // the host's speed as far as it is known here
  auto last_check = Clock::now() - std::chrono::seconds(1);
  auto watch_until = Clock::now();  // without notices: look at the speed often until then
  auto check_speed = [&] {
    const int baudrate = tty_baudrate(master);
    if (baudrate > 0) host_divisor = protocol::speed_divisor(baudrate);
    core->uart_host_speed(baudrate);
    last_check = Clock::now();
  };
  note(notices ? "the host's speed changes arrive as notices" : "the host's speed is looked at after each write");
  // A read of the master, data added to `in`. In packet mode a read brings
  // either one notice, taken at once, or some data.
  auto take = [&](std::size_t room) {
    const std::size_t had = in.size();
    if (!notices) {
      in.resize(had + room);
      ssize_t n = ::read(master, in.data() + had, room);
      in.resize(had + (n > 0 ? static_cast<std::size_t>(n) : 0));
      return;
    }
    ssize_t n = ::read(master, packet.data(), room + 1);
    if (n <= 0) return;
    if (packet[0] == 0) {
      in.insert(in.end(), packet.begin() + 1, packet.begin() + n);
      return;
    }
    // TIOCPKT_IOCTL for a change of the settings; the flow control notices
    // that may come with it say nothing the line cares about.
    check_speed();
    if (!notices_kept(master)) {
      notices = false;
      note("the host's settings leave no notices any more; its speed is looked at after each write");
    }
  };
  // Every notice that waits (the master polls priority for one), before the
  // unit's bytes are handed over.
  auto take_notices = [&] {
    for (int i = 0; i < 8 && notices; ++i) {
      pollfd p{master, POLLPRI, 0};
      if (::poll(&p, 1, 0) <= 0 || !(p.revents & POLLPRI)) return;
      take(1);
    }
  };

  while (!stop) {
    pollfd probe{master, POLLIN, 0};
    ::poll(&probe, 1, 0);
    bool hung_up = (probe.revents & POLLHUP) != 0;
    if (host == hung_up) {
      host = !hung_up;
      note(host ? "a host opened the pseudo-terminal" : "the host closed the pseudo-terminal");
      if (host) {
        check_speed();
        if (notices && !notices_kept(master)) notices = false;
      }
    }

    std::uint64_t lost_now;
    {
      std::lock_guard lock(mutex);
      signalled = false;
      std::size_t take_n = std::min(incoming.size(), HOST_RX_BUFFER - std::min(HOST_RX_BUFFER, out.size()));
      if (host) out.insert(out.end(), incoming.begin(), incoming.begin() + static_cast<std::ptrdiff_t>(take_n));
      lost += incoming.size() - take_n;
      incoming.clear();
      lost_now = lost;
    }
    if (!host) out.clear();  // nobody listens: the bytes fall off the end of the wire
    if (lost_now != reported_lost) {
      note(fmt::format("the host is not reading: {} bytes from the unit lost", lost_now - reported_lost));
      reported_lost = lost_now;
    }

    const bool watching = !notices && Clock::now() < watch_until;
    if (host && Clock::now() - last_check >= std::chrono::milliseconds(watching ? 1 : CHECK_MS)) check_speed();
    if (host && in.empty() && (probe.revents & POLLIN)) {
      take(READ_CHUNK);
      // Without notices the bytes go out at the speed the host has now.
      if (!notices && !in.empty()) {
        check_speed();
        watch_until = Clock::now() + std::chrono::milliseconds(AFTER_WRITE_MS);
      }
    }
    if (!in.empty()) {
      std::size_t took = core->uart_host_write(in);
      in.erase(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(took));
    }
    if (host && !out.empty()) {
      take_notices();
      // What the host reads of each byte depends on its speed now.
      sending.clear();
      for (const Sent& b : out)
        sending.push_back(b.divisor == host_divisor || host_divisor == 0 ? b.byte
                                                                         : garble(b.byte, b.divisor, host_divisor));
      ssize_t n = ::write(master, sending.data(), sending.size());
      if (n > 0) out.erase(out.begin(), out.begin() + n);
    }

    // Sleep until the unit sends, the host writes or reads, or the next check.
    pollfd p[2] = {{wake[0], POLLIN, 0}, {master, 0, 0}};
    if (host) p[1].events = static_cast<short>((in.empty() ? POLLIN : 0) | (out.empty() ? 0 : POLLOUT));
    else p[1].fd = -1;  // a hung-up master polls ready at once; look again at the next check
    // A line that is full takes its bytes as the unit reads them: look again soon.
    int timeout = !in.empty() ? 5 : watching ? 1 : CHECK_MS;
    ::poll(p, 2, timeout);
    if (p[0].revents & POLLIN) {
      char buf[64];
      while (::read(wake[0], buf, sizeof buf) > 0) {
      }
    }
  }
}

PtyServer::PtyServer(Unit& unit, std::string link) : impl_(std::make_unique<Impl>(unit, std::move(link))) {
  impl_->setup();  // a failure is left in error() for the owner to report
}

PtyServer::~PtyServer() {
  auto& d = *impl_;
  if (d.attached) d.unit.core()->detach_uart_host();  // from_unit is not called from here on
  d.stop = true;
  if (d.wake[1] >= 0) {
    char b = 1;
    [[maybe_unused]] auto n = ::write(d.wake[1], &b, 1);
  }
  if (d.thread.joinable()) d.thread.join();
  if (d.linked) {
    char target[256];
    ssize_t n = ::readlink(d.link.c_str(), target, sizeof target - 1);
    if (n >= 0 && std::string(target, static_cast<std::size_t>(n)) == d.device) ::unlink(d.link.c_str());
  }
  if (d.master >= 0) ::close(d.master);
  for (int fd : d.wake)
    if (fd >= 0) ::close(fd);
}

bool PtyServer::serving() const { return impl_->thread.joinable(); }
const std::string& PtyServer::error() const { return impl_->error; }
const std::string& PtyServer::device() const { return impl_->device; }

}  // namespace sim
