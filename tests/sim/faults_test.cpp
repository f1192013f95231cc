// Faults on demand: what a host meets when the unit misbehaves.
#include <gtest/gtest.h>

#include "tests/sim/raw_host.h"

namespace {

using namespace simtest;

TEST(SimFaults, RefusedWritesAndErasesAnswerWithoutTheOpcode) {
  sim::UnitConfig cfg;
  cfg.faults.refuse_write = 2;
  cfg.faults.refuse_erase = 1;
  sim::Unit unit(cfg);
  RawHost host = open_host(unit);
  ASSERT_TRUE(host.enter_bootloader());
  const Bytes refused_write{0x15, 0x04}, refused_erase{0x15, 0x03};
  auto write = [&] { return host.request(write_flash(0x800, Bytes(64, 0x00))); };
  EXPECT_EQ(write(), refused_write);
  EXPECT_EQ(write(), refused_write);
  EXPECT_EQ(unit.flash()[0x800], 0xFF);  // nothing written while refusing
  EXPECT_EQ(write(), Bytes{0x04});
  EXPECT_EQ(unit.flash()[0x800], 0x00);
  EXPECT_EQ(host.request(erase_flash(0x800, 1)), refused_erase);
  EXPECT_EQ(host.request(erase_flash(0x800, 1)), Bytes{0x03});
  EXPECT_EQ(unit.flash()[0x800], 0xFF);
}

TEST(SimFaults, SilentBootloaderAndUnansweredUnlock) {
  struct Case {
    bool silent, unanswered;
  } cases[] = {{true, false}, {false, true}};
  for (const auto& c : cases) {
    sim::UnitConfig cfg;
    cfg.faults.silent_bootloader = c.silent;
    cfg.faults.unanswered_unlock = c.unanswered;
    sim::Unit unit(cfg);
    RawHost host = open_host(unit);
    host.cookie({1, 2, 3, 4});
    host.set_speed(250000);
    host.drain(0.02);
    host.text.clear();
    host.write_text(handshake::POKE);
    host.drain(0.1);
    EXPECT_EQ(host.text == handshake::BOOT_ANNOUNCE, !c.silent);
    host.text.clear();
    host.write_text(handshake::BOOT_UNLOCK);
    host.drain(0.15);
    // A silent bootloader still takes the unlock; it only never says it is there.
    EXPECT_EQ(host.text.empty(), c.unanswered);
    EXPECT_EQ(unit.state(), c.unanswered ? sim::State::bootloader : sim::State::programming);
  }
}

TEST(SimFaults, UnplugAtAPhaseOnceThenPlugBackIn) {
  sim::UnitConfig cfg;
  cfg.faults.unplug_at = "write";
  cfg.faults.unplug_at_count = 2;
  cfg.faults.replug_after = 0.1;
  sim::Unit unit(cfg);
  RawHost host = open_host(unit);
  ASSERT_TRUE(host.enter_bootloader());
  EXPECT_EQ(host.request(write_flash(0x800, Bytes(64, 0x00))), Bytes{0x04});
  EXPECT_FALSE(host.request(write_flash(0x840, Bytes(64, 0x00)), 0.5));
  EXPECT_TRUE(host.gone);
  EXPECT_EQ(unit.flash()[0x840], 0xFF);  // the request died with the power

  ASSERT_TRUE(unit.wait_for_state(sim::State::bootloader, 1.0));  // plugged in again: a fresh start
  RawHost again = open_host(unit);
  ASSERT_TRUE(again.enter_bootloader());
  EXPECT_EQ(again.request(write_flash(0x840, Bytes(64, 0x00))), Bytes{0x04});
  EXPECT_EQ(again.request(write_flash(0x880, Bytes(64, 0x00))), Bytes{0x04});  // the fault fired once
}

TEST(SimFaults, UnplugAfterBytes) {
  sim::UnitConfig cfg;
  cfg.echo_peer = true;
  cfg.faults.unplug_after_bytes = 10;
  sim::Unit unit(cfg);
  RawHost host = open_host(unit);
  host.cookie({1, 2, 3, 4});
  host.write_text(std::string(30, 'z'));
  host.drain(0.2);
  EXPECT_TRUE(host.gone);
  EXPECT_EQ(unit.state(), sim::State::unplugged);
  EXPECT_EQ(unit.counters().uart_to_unit, 10u);
}

TEST(SimFaults, NoiseOnTheLine) {
  struct Case {
    double drop, corrupt;
  } cases[] = {{0.2, 0.0}, {0.0, 0.2}};
  for (const auto& c : cases) {
    sim::UnitConfig cfg;
    cfg.echo_peer = true;
    cfg.faults.drop_rate = c.drop;
    cfg.faults.corrupt_rate = c.corrupt;
    cfg.faults.seed = 42;
    sim::Unit unit(cfg);
    RawHost host = open_host(unit);
    host.cookie({1, 2, 3, 4});
    host.set_speed(250000);
    const std::string sent(500, 'n');
    host.write_text(sent);
    host.drain(0.2);
    auto k = unit.counters();
    // Both directions are noisy; every byte is accounted for.
    EXPECT_EQ(host.text.size(), sent.size() - k.uart_dropped);
    std::size_t changed = std::count_if(host.text.begin(), host.text.end(), [](char ch) { return ch != 'n'; });
    if (c.drop > 0) {
      EXPECT_GT(k.uart_dropped, 100u);
      EXPECT_EQ(changed, 0u);
    } else {
      EXPECT_GT(k.uart_corrupted, 100u);
      EXPECT_GT(changed, 100u);
    }
  }
}

TEST(SimFaults, ConverterHeldByAnotherHostForAWhile) {
  sim::UnitConfig cfg;
  cfg.echo_peer = true;
  cfg.faults.held_by = sim::Cookie{7, 7, 7, 7};
  cfg.faults.held_for = 0.2;
  sim::Unit unit(cfg);
  RawHost host = open_host(unit);
  EXPECT_EQ(host.cookie({1, 2, 3, 4}), (sim::Cookie{7, 7, 7, 7}));
  host.drain(0.3);
  EXPECT_EQ(host.cookie({1, 2, 3, 4}), (sim::Cookie{1, 2, 3, 4}));
}

}  // namespace
