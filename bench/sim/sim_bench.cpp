// bench_sim: how faithfully and how cheaply the simulated unit runs its UART.
//
// Measured in one run, each figure a ratio:
//  - stream: bytes a host gets back through the echo at 250,000 baud, per
//    second, against the line's limit of 25,000 bytes/s (in process and over
//    the local socket);
//  - read-back: one 16,384-byte flash read from the bootloader, against the
//    time its reply frame needs on the wire;
//  - CPU: process CPU time against wall time while streaming, and while a host
//    holds the converter open with nothing to do (the unit's application
//    printing its debug lines);
//  - flood: the application's `flood` at 115,200 baud, bytes a host gets per
//    second against the line's 11,520 bytes/s, through the converter and
//    through the pseudo-terminal, with the CPU it costs; and the CPU of a
//    pseudo-terminal server whose silent unit no host has opened.

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <sys/resource.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

#include "protocol/crc16.h"
#include "protocol/handshake.h"
#include "communication/hid_access.h"
#include "sim/pty_server.h"
#include "sim/tty_speed.h"
#include "sim/unit.h"

namespace {

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<std::uint8_t>;
constexpr double UART_BYTES_PER_S = 25000.0;

double cpu_seconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_utime.tv_sec + ru.ru_stime.tv_sec + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

double since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

struct Host {
  std::unique_ptr<communication::HidDevice> dev;
  std::string text;

  bool send(const Bytes& b) {
    communication::Report r{};
    std::copy(b.begin(), b.end(), r.begin());
    return dev->write(r);
  }
  void prepare(int baud) {
    send({0xF2, 1, 2, 3, 4});
    int div = sim::speed_divisor(baud);
    send({0xF0, static_cast<std::uint8_t>(div >> 8), static_cast<std::uint8_t>(div & 0xFF)});
  }
  void write_text(std::string_view s) {
    while (!s.empty()) {
      std::size_t n = std::min<std::size_t>(62, s.size());
      Bytes r{static_cast<std::uint8_t>(n)};
      r.insert(r.end(), s.begin(), s.begin() + static_cast<std::ptrdiff_t>(n));
      send(r);
      s.remove_prefix(n);
    }
  }
  bool read_until(std::size_t size, double timeout) {
    auto t0 = Clock::now();
    while (text.size() < size && since(t0) < timeout) {
      auto r = dev->read(20);
      if (!r) return false;
      if (!r->empty() && (*r)[0] <= 63) text.append(reinterpret_cast<const char*>(r->data() + 1), (*r)[0]);
    }
    return text.size() >= size;
  }
};

// Streams `bytes` through the echo; returns bytes per second end to end.
double stream(Host& host, std::size_t bytes, double& cpu_per_wall) {
  host.prepare(250000);
  host.read_until(1, 0.05);  // the cookie reply
  host.text.clear();
  std::string sent(bytes, 's');
  double cpu0 = cpu_seconds();
  auto t0 = Clock::now();
  std::thread writer([&] { host.write_text(sent); });
  bool ok = host.read_until(bytes, 30.0);
  double took = since(t0);
  writer.join();
  cpu_per_wall = (cpu_seconds() - cpu0) / took;
  if (!ok) std::fprintf(stderr, "stream: got %zu of %zu bytes\n", host.text.size(), bytes);
  return host.text.size() / took;
}

std::string frame(const Bytes& payload, std::size_t* wire_bytes = nullptr) {
  Bytes body = payload;
  auto c = crc16::crc16(payload);
  body.insert(body.end(), c.begin(), c.end());
  std::string w = "\x0F";
  for (auto b : body) {
    if (b == 0x0F || b == 0x04 || b == 0x05) w.push_back('\x05');
    w.push_back(static_cast<char>(b));
  }
  w.push_back('\x04');
  if (wire_bytes) *wire_bytes = w.size();
  return w;
}

constexpr double APP_BYTES_PER_S = 11520.0;  // 115,200 baud
constexpr long FLOOD_LINES = 1500;             // about 9 s on the wire

sim::UnitConfig silent_application() {
  sim::UnitConfig cfg;
  cfg.running = true;
  cfg.debug_period = 0;
  return cfg;
}

// The flood's bytes per second as the host receives them, and the CPU per wall second meanwhile.
template <typename Read>
double flood(sim::Unit& unit, Read&& read_some, double& cpu_per_wall) {
  std::string text;
  read_some(text, 0.1);  // the start-up banner
  text.clear();
  const std::string last = fmt::format("Flood line {} of {}:", FLOOD_LINES, FLOOD_LINES);
  double cpu0 = cpu_seconds();
  auto t0 = Clock::now();
  unit.flood(FLOOD_LINES);
  while (text.find(last) == std::string::npos && since(t0) < 30) read_some(text, 0.02);
  while (!text.ends_with("\r\n") && since(t0) < 30) read_some(text, 0.02);
  double took = since(t0);
  cpu_per_wall = (cpu_seconds() - cpu0) / took;
  return text.size() / took;
}

}  // namespace

int main() {
  const std::size_t N = 100000;

  sim::UnitConfig echo;
  echo.echo_peer = true;
  double cpu_stream = 0, cpu_socket = 0;
  double in_process = 0, over_socket = 0;
  {
    sim::Unit unit(echo);
    Host host{unit.hid_access()->open(protocol::VENDOR_ID, protocol::PRODUCT_ID), {}};
    in_process = stream(host, N, cpu_stream);
  }
  {
    sim::Unit unit(echo);
    auto dir = std::filesystem::temp_directory_path() / fmt::format("velmor-bench-sim-{}", ::getpid());
    std::filesystem::create_directories(dir);
    {
      sim::SocketServer server(unit, (dir / "unit.sock").string());
      Host host{communication::make_socket_access((dir / "unit.sock").string())
                    ->open(protocol::VENDOR_ID, protocol::PRODUCT_ID),
                {}};
      if (host.dev) over_socket = stream(host, N, cpu_socket);
    }
    std::filesystem::remove_all(dir);
  }

  // The bootloader's longest reply: 16,384 bytes of flash read back.
  double readback_ratio = 0;
  {
    sim::UnitConfig cfg;
    image::ImageDict app;
    for (std::uint32_t a = 0x600; a < 0x4600; a += 16) {
      image::Row row(16);
      for (std::size_t i = 0; i < 16; ++i) row[i] = static_cast<std::uint8_t>((a + i) * 37);
      app.store(a, row);
    }
    cfg.flash_in = app;
    sim::Unit unit(cfg);
    Host host{unit.hid_access()->open(protocol::VENDOR_ID, protocol::PRODUCT_ID), {}};
    host.prepare(250000);
    host.read_until(1, 0.05);
    host.text.clear();
    host.write_text(handshake::POKE);
    host.read_until(handshake::BOOT_ANNOUNCE.size(), 1.0);
    host.text.clear();
    host.write_text(handshake::BOOT_UNLOCK);
    host.read_until(4, 1.0);
    host.text.clear();
    auto flash = unit.flash();
    std::size_t reply_wire = 0;
    frame(Bytes(flash.begin() + 0x600, flash.begin() + 0x4600), &reply_wire);
    std::size_t request_wire = 0;
    std::string request = frame({0x01, 0x00, 0x06, 0x00, 0x00, 0x00, 0x40}, &request_wire);
    auto t0 = Clock::now();
    host.write_text(request);
    host.read_until(reply_wire, 10.0);
    double took = since(t0);
    readback_ratio = took / ((request_wire + reply_wire) / UART_BYTES_PER_S);
  }

  // A host that holds the converter open while the application talks to itself.
  double idle_cpu = 0;
  {
    sim::UnitConfig cfg;
    cfg.running = true;
    sim::Unit unit(cfg);
    Host host{unit.hid_access()->open(protocol::VENDOR_ID, protocol::PRODUCT_ID), {}};
    host.prepare(115200);
    double cpu0 = cpu_seconds();
    auto t0 = Clock::now();
    host.read_until(SIZE_MAX, 3.0);
    idle_cpu = (cpu_seconds() - cpu0) / since(t0);
  }

  double flood_conv = 0, flood_conv_cpu = 0, flood_pty = 0, flood_pty_cpu = 0, pty_idle_cpu = 0;
  {
    sim::Unit unit(silent_application());
    Host host{unit.hid_access()->open(protocol::VENDOR_ID, protocol::PRODUCT_ID), {}};
    host.prepare(115200);
    flood_conv = flood(unit, [&](std::string& text, double seconds) {
      auto t0 = Clock::now();
      while (since(t0) < seconds) {
        auto r = host.dev->read(10);
        if (r && !r->empty() && (*r)[0] <= 63) text.append(reinterpret_cast<const char*>(r->data() + 1), (*r)[0]);
      }
    }, flood_conv_cpu);
  }
  {
    sim::Unit unit(silent_application());
    auto dir = std::filesystem::temp_directory_path() / fmt::format("velmor-bench-pty-{}", ::getpid());
    std::filesystem::create_directories(dir);
    {
      sim::PtyServer pty(unit, (dir / "unit").string());
      double cpu0 = cpu_seconds();
      auto t0 = Clock::now();
      std::this_thread::sleep_for(std::chrono::seconds(3));
      pty_idle_cpu = (cpu_seconds() - cpu0) / since(t0);

      int fd = ::open((dir / "unit").c_str(), O_RDWR | O_NOCTTY);
      termios t{};
      ::tcgetattr(fd, &t);
      ::cfmakeraw(&t);
      ::tcsetattr(fd, TCSANOW, &t);
      sim::set_tty_baudrate(fd, 115200);
      flood_pty = flood(unit, [&](std::string& text, double seconds) {
        auto t1 = Clock::now();
        while (since(t1) < seconds) {
          pollfd p{fd, POLLIN, 0};
          if (::poll(&p, 1, 10) <= 0) continue;
          char buf[4096];
          ssize_t n = ::read(fd, buf, sizeof buf);
          if (n > 0) text.append(buf, static_cast<std::size_t>(n));
        }
      }, flood_pty_cpu);
      ::close(fd);
    }
    std::filesystem::remove_all(dir);
  }

  fmt::print("stream through the echo, in process: {:.3f} of the line's 25,000 bytes/s\n", in_process / UART_BYTES_PER_S);
  fmt::print("stream through the echo, over the socket: {:.3f} of the line's 25,000 bytes/s\n",
             over_socket / UART_BYTES_PER_S);
  fmt::print("16,384-byte flash read: {:.3f} x its time on the wire\n", readback_ratio);
  fmt::print("CPU while streaming, in process: {:.3f} of one core (unit and host)\n", cpu_stream);
  fmt::print("CPU while streaming, over the socket: {:.3f} of one core (unit, server and host)\n", cpu_socket);
  fmt::print("CPU with the converter open and the application printing: {:.4f} of one core\n", idle_cpu);
  fmt::print("flood at 115,200 baud through the converter: {:.3f} of the line's 11,520 bytes/s, CPU {:.3f} of one core\n",
             flood_conv / APP_BYTES_PER_S, flood_conv_cpu);
  fmt::print("flood at 115,200 baud through the pseudo-terminal: {:.3f} of the line's 11,520 bytes/s, CPU {:.3f} of one core\n",
             flood_pty / APP_BYTES_PER_S, flood_pty_cpu);
  fmt::print("CPU of the pseudo-terminal server, silent unit, no host: {:.4f} of one core\n", pty_idle_cpu);
  return 0;
}
