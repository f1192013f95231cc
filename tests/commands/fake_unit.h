#pragma once
// A scripted stand-in for the port and the bootloader behind it, installed as
// the port of the test's link. Everything runs on the test's thread: a write
// is answered by the script at once, or later through timed deliveries that a
// read picks up when their time has come. Time is the link's test clock, so
// that waiting out a time limit costs nothing.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include <memory>

#include "bootloader/commands.h"
#include "bootloader/msg.h"
#include "communication/port.h"
#include "util/clock.h"
#include "util/trace.h"

namespace fake {

using Bytes = std::vector<std::uint8_t>;

// The wire text of a reply frame carrying `payload`.
std::string frame(const Bytes& payload);
// The payload of a request frame, or no result when `text` is no valid frame.
std::optional<Bytes> unframe(const std::string& text);

class FakePort : public communication::Port {
 public:
  struct Written {
    int baud;
    std::string text;
  };

  // Called for every write, after it is recorded.
  std::function<void(FakePort&, const std::string&)> on_write;
  // Called for every speed change, after it is recorded.
  std::function<void(FakePort&, int)> on_baud;

  // Deliveries and read time limits go by this clock.
  std::shared_ptr<util::Clock> clock = util::steady_clock();
  bool connected = true;
  int baud = 0;
  std::size_t read_chunk = 16384;
  std::vector<int> bauds;
  std::vector<Written> writes;
  int releases = 0;
  int closes = 0;
  // False: writes do not go out (nothing is recorded or answered), as on a
  // converter whose writes fail.
  bool writes_go_out = true;
  // A write did not go out: the port says it is gone from then on.
  bool write_lost = false;

  // Text the unit has sent, readable at once.
  void feed(const std::string& text) { buffer_ += text; }
  // Text the unit sends `delay` seconds from now.
  void feed_after(double delay, const std::string& text);
  // Texts written at a given speed, in order.
  std::vector<std::string> written_at(int speed) const;
  std::vector<std::string> written_texts() const;

  bool isconnected() override { return connected && !write_lost; }
  bool get_version() override { return connected; }
  void set_baudrate(int b) override;
  void set_baudrate_now(int b) override { set_baudrate(b); }
  bool write(std::string_view text) override;
  std::string read(std::size_t length, double timeout = 1.0) override;
  std::size_t max_read_chunk() const override { return read_chunk; }
  void release() override { ++releases; }
  void close() override { ++closes; }

 private:
  void deliver_due();
  std::string buffer_;
  std::vector<std::pair<double, std::string>> scheduled_;
};

// A bootloader in programming mode behind a FakePort: 64 KB of flash where a
// write can only clear bits, erase by end address and block count, a
// protected area below 0x600, the flash CRC (low byte first), EEPROM, and
// the information record.
class FakeBootloader {
 public:
  explicit FakeBootloader(FakePort& port);

  std::uint16_t version = 0x0202;
  std::uint8_t hardwareid = 51;
  std::uint8_t revisionid = 1;
  std::vector<std::uint8_t> flash = std::vector<std::uint8_t>(0x10000, 0xFF);
  std::vector<std::uint8_t> eeprom = std::vector<std::uint8_t>(1024, 0xFF);

  // Payloads of the requests received, in order.
  std::vector<Bytes> requests;
  // Consulted first for every request (its index among all requests): a text
  // to send instead of the normal reply ("" sends nothing), or no result for
  // the normal behaviour.
  std::function<std::optional<std::string>(const Bytes& request, std::size_t index)> script;

  std::vector<Bytes> requests_with(std::uint8_t opcode) const;
  static std::uint32_t address_of(const Bytes& request);

  // A reply the host takes as a failed attempt of erase or write.
  static std::string refusal() { return frame({0xEE}); }
  // A reply that fails at once: it does not start with STX.
  static std::string garbage() { return "\x55\x55"; }

 private:
  std::optional<std::string> answer(const Bytes& request);
  FakePort& port_;
};

// A fresh link on a test clock, a fake port on the same clock as its port, a
// unit of type Unit behind it, and the trace captured.
template <typename Unit>
class UnitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    clock = std::make_shared<util::TestClock>();
    link.clock = clock;
    port = std::make_shared<FakePort>();
    port->clock = clock;
    link.comport = port;
    unit = std::make_unique<Unit>(*port);
  }

  trace::Capture trace;
  msg::Link link;
  std::shared_ptr<util::TestClock> clock;
  std::shared_ptr<FakePort> port;
  std::unique_ptr<Unit> unit;
};

}  // namespace fake
