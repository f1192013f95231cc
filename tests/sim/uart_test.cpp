// The UART behind the converter: bytes cross only between equal speeds, and
// every byte costs 10 bit times.
#include <gtest/gtest.h>

#include <thread>

#include "tests/sim/raw_host.h"

namespace {

using namespace simtest;

// Waits until the unit has taken `count` bytes on its UART since it started.
bool unit_took(const sim::Unit& unit, std::uint64_t count) {
  return unit.wait_for_counters([count](const sim::Counters& c) { return c.uart_to_unit >= count; }, 10.0);
}

TEST(SimUart, BytesCrossOnlyAtTheSameSpeed) {
  sim::Unit unit(sim::UnitConfig{});  // its bootloader runs at 250,000 baud
  RawHost host = open_host(unit);
  ASSERT_EQ(host.cookie({1, 2, 3, 4}), (sim::Cookie{1, 2, 3, 4}));
  // The announcement at power-up met the converter at its default speed:
  // as many bytes, none of them what was sent.
  const std::size_t announced = handshake::BOOT_ANNOUNCE.size();
  for (int i = 0; i < 500 && host.text.size() < announced && host.pump(10); ++i) {
  }
  EXPECT_EQ(host.text.size(), announced);
  EXPECT_EQ(unit.counters().uart_to_host, announced);
  EXPECT_EQ(host.text.find(handshake::BOOT_ANNOUNCE), std::string::npos);
  for (char ch : host.text) EXPECT_GE(static_cast<std::uint8_t>(ch), 0x80);

  struct Case {
    int baud;
    bool announced;
  } cases[] = {{4800, false}, {115200, false}, {250000, true}, {9600, false}};
  for (const auto& c : cases) {
    host.text.clear();
    const auto before = unit.counters();
    ASSERT_TRUE(host.set_speed(c.baud));
    ASSERT_TRUE(host.write_text(handshake::POKE));
    // Once the poke is in, the unit has answered it or never will.
    ASSERT_TRUE(unit_took(unit, before.uart_to_unit + handshake::POKE.size())) << c.baud;
    // At another speed the poke reaches the bootloader as noise and nothing answers.
    EXPECT_EQ(unit.counters().announces - before.announces, c.announced ? 1u : 0u) << c.baud;
    if (c.announced) {
      EXPECT_TRUE(host.wait_text(handshake::BOOT_ANNOUNCE, 10.0)) << host.text.size();
    }
  }
  EXPECT_EQ(unit.counters().uart_to_host, 2 * announced);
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
    bool all = host.wait_text(sent, 30.0);
    writer.join();
    ASSERT_TRUE(all) << c.baud;
    // No byte crosses faster than its ten bit times, however fast the host
    // is; a slow host only makes the whole take longer.
    EXPECT_GE(seconds_since(t0), c.bytes * 10.0 / c.baud) << c.baud;
  }
  // Every byte crossed once each way, none lost to an overrun.
  const auto counters = unit.counters();
  EXPECT_EQ(counters.uart_to_unit, 2548u);
  EXPECT_EQ(counters.uart_to_host, 2548u);
  EXPECT_EQ(counters.overruns, 0u);
}

}  // namespace
