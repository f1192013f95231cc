// The converter's report protocol, as a host sees it through raw reports.
#include <gtest/gtest.h>

#include "tests/sim/raw_host.h"

namespace {

using namespace simtest;

sim::UnitConfig echo_unit() {
  sim::UnitConfig cfg;
  cfg.echo_peer = true;
  return cfg;
}

TEST(SimConverter, VersionReplyAndSpeedDivisor) {
  sim::UnitConfig cfg = echo_unit();
  cfg.converter_version = {2, 7};
  sim::Unit unit(cfg);
  RawHost host = open_host(unit);
  ASSERT_TRUE(host.ok());

  ASSERT_TRUE(host.send({0xF1}));
  auto v = host.next(0xF1);
  ASSERT_TRUE(v);
  EXPECT_EQ((*v)[1], 2);
  EXPECT_EQ((*v)[2], 7);

  struct Case {
    int baud;
    int divisor;
  } cases[] = {{4800, 2499}, {115200, 104}, {250000, 48}};
  for (const auto& c : cases) {
    EXPECT_EQ(sim::speed_divisor(c.baud), c.divisor) << c.baud;
    ASSERT_TRUE(host.set_speed(c.baud));
    EXPECT_EQ(unit.converter_baudrate_divisor(), c.divisor) << c.baud;
  }
}

TEST(SimConverter, CookieClaimReleaseAndOtherHolder) {
  sim::Unit unit(echo_unit());
  RawHost host = open_host(unit);
  const sim::Cookie a{1, 2, 3, 4}, b{9, 8, 7, 6}, other{200, 201, 202, 203}, none{0, 0, 0, 0};

  struct Step {
    sim::Cookie sent;
    sim::Cookie reply;
    std::optional<sim::Cookie> holder;
  } steps[] = {
      {a, a, a},        // free: the sender holds it
      {b, a, a},        // held: the reply names the holder, nothing changes
      {a, none, {}},    // the holder's own cookie releases it; the reply shows it free
      {b, b, b},
      {b, none, {}},
  };
  for (const auto& s : steps) {
    EXPECT_EQ(host.cookie(s.sent), s.reply);
    EXPECT_EQ(unit.cookie_holder(), s.holder);
  }

  // Another host takes the converter: claims fail until it gives it back.
  EXPECT_TRUE(unit.hold_cookie(other));
  EXPECT_FALSE(unit.hold_cookie(a));
  EXPECT_EQ(host.cookie(a), other);
  unit.release_cookie();
  EXPECT_EQ(host.cookie(a), a);
}

TEST(SimConverter, DataReachesTheUnitOnlyWhileHeld) {
  sim::Unit unit(echo_unit());
  RawHost host = open_host(unit);
  ASSERT_TRUE(host.write_text("abc"));
  host.drain(0.1);
  EXPECT_EQ(host.text, "");
  EXPECT_EQ(unit.counters().uart_to_unit, 0u);
  EXPECT_EQ(unit.counters().ignored_data_reports, 1u);

  ASSERT_EQ(host.cookie({5, 5, 5, 5}), (sim::Cookie{5, 5, 5, 5}));
  ASSERT_TRUE(host.write_text("abc"));
  EXPECT_TRUE(host.wait_text("abc", 1.0));
  EXPECT_EQ(host.text, "abc");
}

TEST(SimConverter, InputReportsGoToEveryOpenHandle) {
  sim::Unit unit(echo_unit());
  RawHost first = open_host(unit);
  RawHost second = open_host(unit);
  ASSERT_TRUE(first.ok() && second.ok());
  first.cookie({1, 1, 1, 1});
  ASSERT_TRUE(first.write_text("shared"));
  EXPECT_TRUE(first.wait_text("shared", 1.0));
  EXPECT_TRUE(second.wait_text("shared", 1.0));
  // The second host saw the first one's cookie reply too.
  EXPECT_TRUE(second.next(0xF2, 0.1));
}

TEST(SimConverter, OverrunReportWhenTheHostStopsReading) {
  sim::Unit unit(echo_unit());
  RawHost host = open_host(unit);
  host.cookie({1, 2, 3, 4});
  host.set_speed(250000);
  // More than the host's report buffer and the converter's receive buffer
  // can hold together, written without reading.
  const std::string sent(3000, 'u');
  ASSERT_TRUE(host.write_text(sent));
  host.drain(0.3);

  auto overrun = host.next(0xFF, 0.5);
  ASSERT_TRUE(overrun);
  std::string msg(reinterpret_cast<const char*>(overrun->data() + 1));
  EXPECT_NE(msg.find("bytes lost"), std::string::npos) << msg;
  auto c = unit.counters();
  EXPECT_GE(c.overruns, 1u);
  EXPECT_EQ(host.text.size() + c.overrun_bytes, sent.size());
  EXPECT_LT(host.text.size(), sent.size());
}

TEST(SimConverter, OneOutputReportPerUsbFrame) {
  sim::Unit unit(echo_unit());
  RawHost host = open_host(unit);
  auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(host.set_speed(250000));
  EXPECT_GE(seconds_since(t0), 0.048);
}

TEST(SimConverter, UnplugFailsOpenHandlesAndPlugBringsItBack) {
  sim::UnitConfig cfg;  // the real unit, powered down until a host opens it
  sim::Unit unit(cfg);
  EXPECT_EQ(unit.state(), sim::State::off);
  RawHost host = open_host(unit);
  ASSERT_TRUE(host.ok());
  EXPECT_EQ(unit.state(), sim::State::bootloader);

  unit.unplug();
  EXPECT_FALSE(host.send({0xF1}));
  EXPECT_FALSE(host.pump(10));
  EXPECT_EQ(unit.state(), sim::State::unplugged);
  EXPECT_FALSE(open_host(unit).ok());

  unit.plug();
  EXPECT_EQ(unit.state(), sim::State::bootloader);  // plugging in powers it up
  EXPECT_TRUE(open_host(unit).ok());
  EXPECT_EQ(unit.counters().power_ups, 2u);
}

// Several units in this process behind one access: listed while plugged in,
// each opened by its path.
TEST(SimConverter, SeveralUnitsInOneAccess) {
  sim::UnitConfig cfg = echo_unit();
  cfg.serial = "S1";
  sim::Unit one(cfg);
  cfg.serial = "S2";
  sim::Unit two(cfg);
  auto access = sim::hid_access({&one, &two});
  auto listed = access->enumerate(protocol::VENDOR_ID, protocol::PRODUCT_ID);
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0].serial, "S1");
  EXPECT_EQ(listed[1].serial, "S2");
  EXPECT_NE(listed[0].path, listed[1].path);

  RawHost host(access->open_path(listed[1].path));
  ASSERT_TRUE(host.ok());
  host.cookie({5, 5, 5, 5});
  EXPECT_EQ(two.cookie_holder(), (sim::Cookie{5, 5, 5, 5}));
  EXPECT_FALSE(one.cookie_holder());

  one.unplug();
  listed = access->enumerate(protocol::VENDOR_ID, protocol::PRODUCT_ID);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].serial, "S2");
  EXPECT_TRUE(access->open(protocol::VENDOR_ID, protocol::PRODUCT_ID));  // the first plugged in: two
}

}  // namespace
