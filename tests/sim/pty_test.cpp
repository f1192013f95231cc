// The unit's UART on a pseudo-terminal, opened by a host with plain termios
// as it would open an FTDI adapter's port.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "protocol/bootloader.h"
#include "protocol/frame.h"
#include "sim/pty_server.h"
#include "sim/tty_speed.h"
#include "tests/sim/raw_host.h"
#include "tests/sim/sim_output.h"
#include "util/posix_fd.h"

namespace {

using namespace simtest;
namespace fs = std::filesystem;

struct TempDir {
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "velmor-pty-XXXXXX").string();
    path = ::mkdtemp(tmpl.data());
  }
  ~TempDir() { fs::remove_all(path); }
  fs::path path;
};

// The host's end: the slave opened raw at a speed.
struct Tty {
  Tty(const fs::path& path, int baud) : fd(::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC)) {
    termios t{};
    if (fd < 0 || ::tcgetattr(fd, &t) != 0) return;
    ::cfmakeraw(&t);
    ::tcsetattr(fd, TCSANOW, &t);
    speed(baud);
  }
  ~Tty() {
    if (fd >= 0) ::close(fd);
  }
  void speed(int baud) { ASSERT_TRUE(sim::set_tty_baudrate(fd, baud)); }
  void write(std::string_view s) { ASSERT_EQ(::write(fd, s.data(), s.size()), static_cast<ssize_t>(s.size())); }
  // Reads until `needle` has come (empty: for the whole time).
  bool read_for(double seconds, std::string_view needle = {}) {
    auto t0 = std::chrono::steady_clock::now();
    while (seconds_since(t0) < seconds) {
      if (!needle.empty() && text.find(needle) != std::string::npos) return true;
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 10) > 0 && (p.revents & POLLIN)) {
        char buf[512];
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0) text.append(buf, static_cast<std::size_t>(n));
      }
    }
    return !needle.empty() && text.find(needle) != std::string::npos;
  }
  // Reads until `count` bytes have come.
  bool read_count(std::size_t count, double seconds) {
    auto t0 = std::chrono::steady_clock::now();
    while (text.size() < count && seconds_since(t0) < seconds) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 10) > 0 && (p.revents & POLLIN)) {
        char buf[512];
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0) text.append(buf, static_cast<std::size_t>(n));
      }
    }
    return text.size() >= count;
  }
  int fd;
  std::string text;
};

sim::UnitConfig unit_config(bool running) {
  sim::UnitConfig cfg;
  cfg.running = running;
  cfg.debug_period = 0.05;
  cfg.start_window = 30;  // the bootloader waits as long as the test needs
  cfg.flash_in = image::ImageDict{{0x600, {0xEF, 0x10, 0xF0, 0x03}}};
  return cfg;
}

TEST(SimPty, ApplicationLinesAndAnswersAtTheRightSpeed) {
  TempDir dir;
  sim::Unit unit(unit_config(true));
  sim::PtyServer pty(unit, (dir.path / "unit").string());
  ASSERT_TRUE(pty.serving()) << pty.error();
  EXPECT_EQ(fs::read_symlink(dir.path / "unit"), pty.device());
  // The converter is out of the picture while the UART is wired to the pseudo-terminal.
  EXPECT_FALSE(unit.hid_access()->open(protocol::VENDOR_ID, protocol::PRODUCT_ID));

  Tty host(dir.path / "unit", 115200);
  ASSERT_TRUE(host.read_for(1.0, "ADC: ")) << host.text;
  host.write(handshake::POKE);
  EXPECT_TRUE(host.read_for(1.0, handshake::APP_ANNOUNCE));
  // A wrong speed: see the next test.
}

// A change of the host's speed is a notice on the pseudo-terminal, ahead of
// the bytes that follow it: a line the unit sends the moment after, and a
// poke the host writes, cross at the new speed with nothing waited for in
// between, however late the simulator's thread runs.
TEST(SimPty, TheHostsSpeedCountsFromTheMomentItIsSet) {
  TempDir dir;
  auto cfg = unit_config(true);
  cfg.debug_period = 0;  // the unit speaks only when told
  sim::Unit unit(cfg);
  sim::PtyServer pty(unit, (dir.path / "unit").string());
  ASSERT_TRUE(pty.serving()) << pty.error();
  Tty host(dir.path / "unit", 115200);
  std::uint64_t announces = 0;
  for (const int baud : {9600, 115200, 19200, 115200}) {
    SCOPED_TRACE(baud);
    const bool matches = baud == 115200;
    host.speed(baud);
    host.text.clear();
    const auto sent = unit.counters().uart_to_host;
    ASSERT_TRUE(unit.say("hello"));
    if (matches) {
      EXPECT_TRUE(host.read_for(5.0, "hello\r\n")) << host.text;
    } else {
      ASSERT_TRUE(unit.wait_for_counters([&](const sim::Counters& c) { return c.uart_to_host >= sent + 7; }, 5.0));
      EXPECT_TRUE(host.read_count(7, 5.0)) << host.text;
      EXPECT_TRUE(std::all_of(host.text.begin(), host.text.end(),
                              [](char c) { return static_cast<unsigned char>(c) >= 0x80; }))
          << host.text;
    }
    const auto taken = unit.counters().uart_to_unit;
    host.write(handshake::POKE);
    // Across the line before the next change, as a host that drains first
    // sees to: a byte not read before a change counts at the new speed.
    EXPECT_TRUE(unit.wait_for_counters([&](const sim::Counters& c) { return c.uart_to_unit > taken; }, 5.0));
    if (matches) {
      ++announces;
      EXPECT_TRUE(unit.wait_for_counters([&](const sim::Counters& c) { return c.app_announces == announces; }, 5.0));
      EXPECT_TRUE(host.read_for(5.0, handshake::APP_ANNOUNCE)) << host.text;
    }
  }
  EXPECT_EQ(unit.counters().app_announces, announces) << "a poke at a wrong speed was understood";
}

TEST(SimPty, BootloaderAnswersAFramedInformationRequestAt250000) {
  TempDir dir;
  sim::Unit unit(unit_config(false));
  sim::PtyServer pty(unit, (dir.path / "unit").string());
  ASSERT_TRUE(pty.serving()) << pty.error();
  EXPECT_TRUE(unit.wait_for_state(sim::State::bootloader, 1.0)) << "the pseudo-terminal powers the unit";

  // Written at once: the host's speed is a notice ahead of its bytes.
  Tty host(dir.path / "unit", 250000);
  host.write(handshake::POKE);
  ASSERT_TRUE(host.read_for(1.0, handshake::BOOT_ANNOUNCE)) << host.text;
  host.write(handshake::BOOT_UNLOCK);
  ASSERT_TRUE(host.read_for(1.0, "\n"));
  host.text.clear();

  auto request = protocol::encode_frame(protocol::read_info_request());
  host.write(std::string(request.begin(), request.end()));
  protocol::FrameDecoder decoder;
  auto t0 = std::chrono::steady_clock::now();
  while (!decoder.complete() && seconds_since(t0) < 1.0) {
    host.read_for(0.01);
    decoder.feed(std::span(reinterpret_cast<const std::uint8_t*>(host.text.data()), host.text.size()));
    host.text.clear();
  }
  ASSERT_TRUE(decoder.complete());
  auto payload = protocol::strip_crc(decoder.body());
  ASSERT_TRUE(payload);
  auto info = protocol::parse_info(*payload);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->hardwareid, 51);
  EXPECT_EQ(info->version, 0x0202);
}

TEST(SimPty, LinkReplacesOnlyALinkAndIsRemovedAtTheEnd) {
  TempDir dir;
  sim::Unit unit(unit_config(true));
  auto file = dir.path / "plain";
  std::ofstream(file) << "keep me";
  {
    sim::PtyServer pty(unit, file.string());
    EXPECT_FALSE(pty.serving());
    EXPECT_NE(pty.error().find("not a symbolic link"), std::string::npos) << pty.error();
  }
  EXPECT_TRUE(fs::is_regular_file(file));

  auto link = dir.path / "unit";
  fs::create_symlink("/nonexistent/stale", link);
  {
    sim::PtyServer pty(unit, link.string());
    ASSERT_TRUE(pty.serving()) << pty.error();
    EXPECT_EQ(fs::read_symlink(link), pty.device());
  }
  EXPECT_FALSE(fs::exists(fs::symlink_status(link)));
  // The converter is back once the pseudo-terminal is gone.
  EXPECT_TRUE(unit.hid_access()->open(protocol::VENDOR_ID, protocol::PRODUCT_ID));
}

#ifdef VELMOR_UNIT_SIM
// The program on a pseudo-terminal, driven from its standard input, which
// may end while the unit goes on.
TEST(SimPty, ProgramTakesPowerCycleOnItsInputAndRunsOnAfterItEnds) {
  TempDir dir;
  auto link = dir.path / "unit", hex = dir.path / "app.hex";
  std::ofstream(hex) << ":020000040000FA\n:04060000EF10F00304\n:00000001FF\n";
  int in[2];
  ASSERT_TRUE(util::make_pipe(in));
  testing_support::SimOutput said;
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::dup2(in[0], STDIN_FILENO);
    said.redirect();
    ::execl(VELMOR_UNIT_SIM, VELMOR_UNIT_SIM, "--pty", link.c_str(), "--running", "--flash-in", hex.c_str(), "--start-window", "0.1",
            "--debug-period", "0.1", nullptr);
    ::_exit(127);
  }
  ::close(in[0]);
  said.start();
  EXPECT_TRUE(said.serving());
  {
    Tty host(link, 115200);
    ASSERT_GE(host.fd, 0);
    host.read_for(0.2);
    ASSERT_EQ(::write(in[1], "power-cycle\n", 12), 12);
    EXPECT_TRUE(host.read_for(2.0, "Reset: power-on\r\n")) << host.text;
    ::close(in[1]);  // end of input changes nothing
    host.text.clear();
    EXPECT_TRUE(host.read_for(1.0, "ADC: ")) << host.text;
  }
  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_FALSE(fs::exists(fs::symlink_status(link)));
}
#endif

}  // namespace
