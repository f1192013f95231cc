// The UART behind the converter: bytes cross only between equal speeds, and
// every byte costs 10 bit times.
#include <gtest/gtest.h>

#include <thread>

#include "tests/sim/raw_host.h"

namespace {

using namespace simtest;

TEST(SimUart, BytesCrossOnlyAtTheSameSpeed) {
  sim::Unit unit(sim::UnitConfig{});  // its bootloader runs at 250,000 baud
  RawHost host = open_host(unit);
  ASSERT_EQ(host.cookie({1, 2, 3, 4}), (sim::Cookie{1, 2, 3, 4}));
  // The announcement at power-up met the converter at its default speed.
  host.drain(0.05);
  EXPECT_EQ(host.text.size(), handshake::BOOT_ANNOUNCE.size());
  EXPECT_EQ(host.text.find(handshake::BOOT_ANNOUNCE), std::string::npos);
  for (char ch : host.text) EXPECT_GE(static_cast<std::uint8_t>(ch), 0x80);

  struct Case {
    int baud;
    bool announced;
  } cases[] = {{4800, false}, {115200, false}, {250000, true}, {9600, false}};
  for (const auto& c : cases) {
    host.text.clear();
    ASSERT_TRUE(host.set_speed(c.baud));
    ASSERT_TRUE(host.write_text(handshake::POKE));
    host.drain(0.1);
    // At another speed the poke reaches the bootloader as noise and nothing answers.
    EXPECT_EQ(host.text == handshake::BOOT_ANNOUNCE, c.announced) << c.baud << " got " << host.text.size();
  }
}

TEST(SimUart, EachByteCostsTenBitTimes) {
  sim::UnitConfig cfg;
  cfg.echo_peer = true;
  sim::Unit unit(cfg);
  RawHost host = open_host(unit);
  host.cookie({1, 2, 3, 4});

  struct Case {
    int baud;
    std::size_t bytes;
  } cases[] = {{4800, 48}, {250000, 2500}};
  for (const auto& c : cases) {
    host.set_speed(c.baud);
    host.text.clear();
    const std::string sent(c.bytes, 'e');
    auto t0 = std::chrono::steady_clock::now();
    // Written from a thread of its own, as a port's reader thread keeps
    // reading meanwhile; otherwise the echo would overrun the converter.
    std::thread writer([&] { host.write_text(sent); });
    bool all = host.wait_text(sent, 5.0);
    writer.join();
    ASSERT_TRUE(all) << c.baud;
    // The echo overlaps the sending, so the whole takes about one pass of the line.
    double line_time = c.bytes * 10.0 / c.baud;
    double took = seconds_since(t0);
    EXPECT_GE(took, 0.95 * line_time) << c.baud;
    EXPECT_LT(took, 3 * line_time + 1.0) << c.baud;
  }
  EXPECT_EQ(unit.counters().uart_to_unit, 2548u);
}

}  // namespace
