// The serial port over Qt SerialPort on a pseudo-terminal pair: the test holds
// the master side, where a unit or an adapter would be.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <fstream>

#include "communication/rs232.h"
#include "tests/serial/pty_speed.h"
#include "util/clock.h"
#include "util/trace.h"

namespace {

using communication::Rs232;

class SerialPty : public testing::Test {
 protected:
  void SetUp() override {
    std::array<char, 128> name{};
    int slave = -1;
    ASSERT_EQ(openpty(&master_, &slave, name.data(), nullptr, nullptr), 0);
    ::close(slave);  // the port opens the slave by its name
    slave_name_ = name.data();
    trace::Capture quiet;
    auto opened = Rs232::open(slave_name_, nullptr, {}, clock_);
    ASSERT_NE(opened.port, nullptr) << opened.error;
    port_ = std::move(opened.port);
  }
  void TearDown() override {
    port_.reset();
    close_master();
  }

  void close_master() {
    if (master_ >= 0) ::close(master_);
    master_ = -1;
  }
  void to_port(const std::string& bytes) { ASSERT_EQ(::write(master_, bytes.data(), bytes.size()), ssize_t(bytes.size())); }
  // What reaches the master side, up to `count` bytes; it stops early only
  // when nothing came for ten seconds.
  std::string from_port(std::size_t count) {
    std::string got;
    double deadline = util::now() + 10.0;
    while (got.size() < count && util::now() < deadline) {
      pollfd p{master_, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      char buf[512];
      ssize_t n = ::read(master_, buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, static_cast<std::size_t>(n));
    }
    return got;
  }

  int master_ = -1;
  std::string slave_name_;
  // The port's pauses and limits: what it sits out beyond the system's own
  // waits is skipped here, and shows in skipped().
  std::shared_ptr<util::TestClock> clock_ = std::make_shared<util::TestClock>();
  std::unique_ptr<Rs232> port_;
};

std::size_t count_of(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

std::string every_byte_value() {
  std::string all;
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  return all;
}

TEST_F(SerialPty, EveryByteValueCrossesBothWays) {
  const std::string all = every_byte_value();
  port_->write(all);
  EXPECT_EQ(from_port(all.size()), all);
  to_port(all);
  EXPECT_EQ(port_->read(all.size(), 1.0), all);
}

TEST_F(SerialPty, ReadsReturnWhatHasArrivedAndKeepTheRest) {
  to_port("hello world");
  EXPECT_EQ(port_->read(5, 5.0), "hello");
  // What came with it is kept, and a zero limit takes it without waiting.
  EXPECT_EQ(port_->read(100, 0), " world");

  // Nothing comes: the read takes its whole limit on the port's clock.
  const double start = clock_->now();
  EXPECT_EQ(port_->read(10, 0.1), "");
  EXPECT_GE(clock_->now() - start, 0.1 - 1e-9);

  // Something comes: the read is back with it, nothing sat out. A real wait
  // for the limit would outlast the test's own time limit.
  to_port("x");
  const double skipped = clock_->skipped();
  EXPECT_EQ(port_->read_some(100, 600.0), "x");
  EXPECT_EQ(clock_->skipped(), skipped);
}

TEST_F(SerialPty, SpeedChangesShowOnTheFarSide) {
  EXPECT_EQ(pty_speed(master_), 4800);
  trace::Capture trace;
  port_->set_baudrate_now(250000);
  EXPECT_EQ(pty_speed(master_), 250000);
  port_->set_baudrate(115200);
  EXPECT_EQ(pty_speed(master_), 115200);
  EXPECT_EQ(trace.text(), "rs232_baud:250000\nrs232_baud:115200\n");
}

// The far side goes away (adapter pulled, simulator ended), whichever of a
// read or a write first meets it. A port that hung instead would outlast the
// test's own time limit.
TEST_F(SerialPty, VanishedFarSideFailsReadsAndWritesWithoutHanging) {
  for (bool write_first : {true, false}) {
    SCOPED_TRACE(write_first ? "write first" : "read first");
    if (!write_first) SetUp();
    close_master();
    trace::Capture trace;
    if (write_first) port_->write("abc");
    EXPECT_EQ(port_->read(10, 0.2), "");
    port_->write(std::string(4096, 'x'));
    EXPECT_FALSE(port_->isconnected());
    EXPECT_TRUE(trace.contains(" is gone")) << trace.text();
    port_->close();
  }
}

// What Linux does when a USB serial adapter is pulled: the terminal is hung
// up under the open port. Reads then see end of file, which Qt versions
// report differently; the port must notice either way.
TEST_F(SerialPty, HangUpUnderTheOpenPortIsNoticed) {
  const int slave = ::open(slave_name_.c_str(), O_RDWR | O_NOCTTY);
  ASSERT_GE(slave, 0);
  const int hung = ioctl(slave, TIOCVHANGUP);
  ::close(slave);
  if (hung != 0) GTEST_SKIP() << "TIOCVHANGUP needs CAP_SYS_ADMIN";
  trace::Capture trace;
  for (int i = 0; i < 3 && port_->isconnected(); ++i) EXPECT_EQ(port_->read(10, 0.2), "");
  EXPECT_FALSE(port_->isconnected());
  EXPECT_EQ(count_of(trace.text(), " is gone"), 1u) << trace.text();
}

TEST(SerialOpen, PortsThatCannotBeOpenedComeBackAsErrors) {
  const std::string file = (std::filesystem::temp_directory_path() / "velmor-serial-not-a-tty").string();
  std::ofstream(file) << "plain file\n";
  struct Case {
    std::string device;
    std::string error_holds;
  };
  const Case cases[] = {
      {"/dev/velmor-no-such-port", "/dev/velmor-no-such-port: "},
      {"/dev/null", "/dev/null is not a serial device"},
      {file, file + " is not a serial device"},
  };
  for (const Case& c : cases) {
    trace::Capture trace;
    Rs232::Opened opened = Rs232::open(c.device);
    EXPECT_EQ(opened.port, nullptr) << c.device;
    EXPECT_NE(opened.error.find(c.error_holds), std::string::npos) << opened.error;
    EXPECT_EQ(opened.error.find('\n'), std::string::npos);
    EXPECT_TRUE(trace.contains("---USING---> " + c.device + " "));
    EXPECT_TRUE(trace.contains("I/O Error:  " + opened.error + "\n\n"));
  }
  std::filesystem::remove(file);
}

}  // namespace
