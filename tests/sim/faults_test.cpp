// Faults on demand: what a host meets when the unit misbehaves.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "tests/sim/raw_host.h"

namespace {

using namespace simtest;

// Each refusal setting counts down on its own: with refuse_write = 2 the first two writes are
// refused and the third goes through, while the one refused erase is still waiting when the first
// erase arrives.
TEST(SimFaults, RefusedWritesAndErasesAnswerWithoutTheOpcode) {
  sim::UnitConfig cfg;
  cfg.faults.refuse_write = 2;
  cfg.faults.refuse_erase = 1;
  sim::Unit unit(cfg);
  RawHost host = open_host(unit);
  ASSERT_TRUE(host.enter_bootloader());
  // A refusal is two bytes, 0x15 and then the opcode of the refused request, while a success is
  // the opcode alone.
  const Bytes refused_write{0x15, 0x04}, refused_erase{0x15, 0x03};
  auto write = [&] { return host.request(write_flash(0x800, Bytes(64, 0x00))); };
  EXPECT_EQ(write(), refused_write);
  EXPECT_EQ(write(), refused_write);
  EXPECT_EQ(unit.flash()[0x800], 0xFF);  // nothing written while refusing
  EXPECT_EQ(write(), Bytes{0x04});
  EXPECT_EQ(unit.flash()[0x800], 0x00);
  // The third write left zeros here, so a refused erase followed by a granted one is what brings
  // the byte back to 0xFF.
  EXPECT_EQ(host.request(erase_flash(0x800, 1)), refused_erase);
  EXPECT_EQ(host.request(erase_flash(0x800, 1)), Bytes{0x03});
  EXPECT_EQ(unit.flash()[0x800], 0xFF);
}

// Walks through the handshake by hand, because enter_bootloader() gives up when the announcement
// is missing and would never send the unlock that this test is about.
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
    // Drops whatever came before the poke, so the comparison below sees the answer to the poke
    // alone.
    host.text.clear();
    host.write_text(handshake::POKE);
    host.drain(0.1);
    EXPECT_EQ(host.text == handshake::BOOT_ANNOUNCE, !c.silent);
    host.text.clear();
    host.write_text(handshake::BOOT_UNLOCK);
    host.drain(0.15);
    // A silent bootloader still takes the unlock; it only never says it is there.
    EXPECT_EQ(host.text.empty(), c.unanswered);
    // An unanswered unlock is more than a lost reply: the unit does not move on and stays in the
    // bootloader state.
    EXPECT_EQ(unit.state(), c.unanswered ? sim::State::bootloader : sim::State::programming);
  }
}

// The count picks which write pulls the plug: with 2, the write at 0x800 is answered and the one
// at 0x840 ends the connection.
TEST(SimFaults, UnplugAtAPhaseOnceThenPlugBackIn) {
  sim::UnitConfig cfg;
  cfg.faults.unplug_at = "write";
  cfg.faults.unplug_at_count = 2;
  cfg.faults.replug_after = 0.1;
  sim::Unit unit(cfg);
  RawHost host = open_host(unit);
  ASSERT_TRUE(host.enter_bootloader());
  EXPECT_EQ(host.request(write_flash(0x800, Bytes(64, 0x00))), Bytes{0x04});
  // request() gives no result either on a timeout or when the device goes away; host.gone, checked
  // next, tells the two apart.
  EXPECT_FALSE(host.request(write_flash(0x840, Bytes(64, 0x00)), 0.5));
  EXPECT_TRUE(host.gone);
  EXPECT_EQ(unit.flash()[0x840], 0xFF);  // the request died with the power

  ASSERT_TRUE(unit.wait_for_state(sim::State::bootloader, 1.0));  // plugged in again: a fresh start
  // The first host's device stays dead after the replug, so a new one is opened and has to claim
  // the converter and unlock the bootloader again.
  RawHost again = open_host(unit);
  ASSERT_TRUE(again.enter_bootloader());
  EXPECT_EQ(again.request(write_flash(0x840, Bytes(64, 0x00))), Bytes{0x04});
  // This is the second write since the replug, so a count that restarted with the power would
  // reach 2 here and unplug the unit again.
  EXPECT_EQ(again.request(write_flash(0x880, Bytes(64, 0x00))), Bytes{0x04});  // the fault fired once
}

TEST(SimFaults, PauseAtAPhaseHoldsTheUnitUntilContinue) {
  struct Log {
    std::mutex m;
    std::condition_variable cv;
    std::vector<std::string> lines;
  };
  // The log callback holds its own reference, so the Log lives as long as the callback does.
  auto log = std::make_shared<Log>();
  sim::UnitConfig cfg;
  cfg.faults.pause_at = "write";
  cfg.faults.pause_at_count = 2;
  cfg.log = [log](const std::string& line) {
    std::lock_guard lock(log->m);
    log->lines.push_back(line);
    log->cv.notify_all();
  };
  sim::Unit unit(cfg);
  RawHost host = open_host(unit);
  ASSERT_TRUE(host.enter_bootloader());
  // resume() returns whether a held unit was released, so it is false before the pause and again
  // after the fault is spent.
  EXPECT_FALSE(unit.resume());  // nothing held yet
  EXPECT_EQ(host.request(write_flash(0x800, Bytes(64, 0x00))), Bytes{0x04});

  host.text.clear();
  // Sent without request(), which would wait for a reply that cannot come while the unit is held.
  host.write_text(RawHost::frame(write_flash(0x840, Bytes(64, 0x00))));
  {
    std::unique_lock lock(log->m);
    // Waiting for the log line proves the unit has reached the pause; without it, the checks below
    // could pass merely because the write had not arrived yet. The predicate is tested before
    // sleeping, so a line logged earlier is not missed.
    ASSERT_TRUE(log->cv.wait_for(lock, std::chrono::seconds(10), [&] {
      return std::any_of(log->lines.begin(), log->lines.end(), [](const std::string& l) {
        return l.find("fault: paused at write (2) until 'continue'") != std::string::npos;
      });
    }));
  }
  // A request behind the held one waits too; nothing is answered or written.
  host.write_text(RawHost::frame(read_flash(0x840, 1)));
  host.drain(0.1);
  EXPECT_EQ(host.text, "");
  EXPECT_EQ(unit.flash()[0x840], 0xFF);
  EXPECT_EQ(unit.state(), sim::State::programming);

  ASSERT_TRUE(unit.resume());
  // Takes one reply without clearing host.text. Both replies may arrive together, and request()
  // would throw the second away, whereas take_frame() removes just the first frame. 1000 pumps of
  // 10 ms bound the wait to about 10 seconds.
  auto reply = [&] {
    for (int i = 0; i < 1000; ++i) {
      if (auto f = host.take_frame()) return *f;
      if (!host.pump(10)) break;
    }
    return std::optional<Bytes>{};
  };
  EXPECT_EQ(reply(), Bytes{0x04});
  // The read was queued behind the held write, so its single byte 0x00 shows that the requests ran
  // in the order they were sent.
  EXPECT_EQ(reply(), Bytes{0x00});
  EXPECT_FALSE(unit.resume());  // the fault fires once
  EXPECT_EQ(host.request(write_flash(0x880, Bytes(64, 0x00))), Bytes{0x04});
}

TEST(SimFaults, UnplugAfterBytes) {
  sim::UnitConfig cfg;
  cfg.echo_peer = true;
  cfg.faults.unplug_after_bytes = 10;
  sim::Unit unit(cfg);
  RawHost host = open_host(unit);
  host.cookie({1, 2, 3, 4});
  // Thirty bytes fit in one report of up to 62, so the limit of 10 falls in the middle of a
  // report. The claim before it does not count towards the limit.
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
    // One repeated character lets a changed byte be recognised without its position, which dropped
    // bytes would shift.
    const std::string sent(500, 'n');
    host.write_text(sent);
    host.drain(0.2);
    auto k = unit.counters();
    // Both directions are noisy; every byte is accounted for.
    EXPECT_EQ(host.text.size(), sent.size() - k.uart_dropped);
    std::size_t changed = std::count_if(host.text.begin(), host.text.end(), [](char ch) { return ch != 'n'; });
    if (c.drop > 0) {
      // Echoed bytes cross the line twice: about 100 of 500 are lost on the way out and 80 of the
      // remaining 400 on the way back, 180 in all, so 100 leaves a wide margin.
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
  // The reply names the current holder, so getting another cookie back means the claim failed.
  EXPECT_EQ(host.cookie({1, 2, 3, 4}), (sim::Cookie{7, 7, 7, 7}));
  // Outlasts the 0.2 seconds of the hold; the claim is then sent again.
  host.drain(0.3);
  EXPECT_EQ(host.cookie({1, 2, 3, 4}), (sim::Cookie{1, 2, 3, 4}));
}

}  // namespace

// A unit that acknowledges what it did not do: each fault shows on the wire
// or in flash, and the unit logs it as it fires.
TEST(SimFaults, LyingUnit) {
  // One lie per case: set() changes the faults before the unit is built, and check() runs once the
  // bootloader is unlocked. Both are plain function pointers, so the lambdas cannot capture
  // anything.
  struct Case {
    const char* name;
    bool zeros;  // flash starts as zeros rather than erased
    void (*set)(sim::Faults&);
    void (*check)(RawHost&, sim::Unit&);
  } cases[] = {
      {"stuck bytes", true,
       [](sim::Faults& f) { f.stuck_bytes = 5; },
       [](RawHost& host, sim::Unit& unit) {
         // Flash starts as zeros: every erase is confirmed, yet five bytes stay 0x00.
         for (std::uint32_t end : {0xFFC0u, 0xC000u, 0x8040u, 0x4080u})
           ASSERT_EQ(host.request(erase_flash(end, 255)), Bytes{0x03});
         // An erase names its highest block and works downwards in 64-byte blocks. 255 blocks
         // ending at 0xFFC0 cover 0xC040 to 0xFFFF, so the next request starts at 0xC000; the four
         // together reach below 0x600, where the zero image begins.
         auto flash = unit.flash();
         EXPECT_EQ(std::count(flash.begin() + 0x600, flash.end(), 0x00), 5);
       }},
      {"skip erase", false,
       [](sim::Faults& f) { f.skip_erase = true; },
       [](RawHost& host, sim::Unit&) {
         ASSERT_EQ(host.request(write_flash(0xFFC0, Bytes(64, 0xF0))), Bytes{0x04});
         EXPECT_EQ(host.request(erase_flash(0xFFC0, 1)), Bytes{0x03});
         EXPECT_EQ(host.request(read_flash(0xFFC0, 64)), Bytes(64, 0xF0));
         // Writes still only clear bits: old AND new.
         EXPECT_EQ(host.request(write_flash(0xFFC0, Bytes(64, 0x0F))), Bytes{0x04});
         // 0xF0 AND 0x0F is 0x00; had the erase really happened, this would read 0x0F.
         EXPECT_EQ(host.request(read_flash(0xFFC0, 64)), Bytes(64, 0x00));
       }},
      {"short read", false,
       [](sim::Faults& f) { f.short_read = 5; },
       [](RawHost& host, sim::Unit&) {
         // The CRC holds, so only the length gives it away.
         EXPECT_EQ(host.request(read_flash(0x600, 64)).value_or(Bytes{}).size(), 59u);
         // Five bytes off a three-byte read leaves an empty payload, not a missing reply: the
         // frame still arrives with a valid CRC.
         EXPECT_EQ(host.request(read_flash(0x600, 3)), Bytes{});
         EXPECT_EQ(host.request({0x05, 0, 0, 0, 0, 16, 0}).value_or(Bytes{}).size(), 11u);
       }},
      {"reset at the second erase", true,
       [](sim::Faults& f) {
         f.reset_at = "erase";
         f.reset_at_count = 2;
       },
       [](RawHost& host, sim::Unit& unit) {
         EXPECT_EQ(host.request(erase_flash(0xFFC0, 1)), Bytes{0x03});
         // The reset swallows the reply. While request() waits out its 0.3 seconds it collects the
         // restart's output in host.text, where the announcement is looked for next.
         EXPECT_FALSE(host.request(erase_flash(0xFF80, 1), 0.3));
         // The bootloader starts over and says so.
         EXPECT_NE(host.text.find(handshake::BOOT_ANNOUNCE), std::string::npos);
         EXPECT_EQ(unit.state(), sim::State::bootloader);
         // Flash started as zeros, so 0x00 here means the reset came before the block was erased.
         EXPECT_EQ(unit.flash()[0xFF80], 0x00);
         EXPECT_EQ(unit.counters().power_ups, 1u);  // a reset, not a power cycle
       }},
      {"wrong opcode in replies", false,
       [](sim::Faults& f) { f.wrong_opcode_reply = true; },
       [](RawHost& host, sim::Unit& unit) {
         // The two opcodes are exchanged: an erase is answered with 0x04 and a write with 0x03.
         EXPECT_EQ(host.request(erase_flash(0xFFC0, 1)), Bytes{0x04});
         EXPECT_EQ(host.request(write_flash(0xFFC0, Bytes(64, 0x12))), Bytes{0x03});
         EXPECT_EQ(unit.flash()[0xFFC0], 0x12);  // the work itself was done
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sim::UnitConfig cfg;
    if (c.zeros) {
      image::ImageDict zeros;
      for (std::uint32_t a = 0x600; a < 0x10000; a += 16) zeros.store(a, image::Row(16, 0x00));
      cfg.flash_in = zeros;
      cfg.start_window = 5;  // zeros at 0x600 are an application: stay in the bootloader after a reset
    }
    cfg.block_erase_time = 0;
    c.set(cfg.faults);
    auto lines = std::make_shared<std::vector<std::string>>();
    auto mutex = std::make_shared<std::mutex>();
    cfg.log = [lines, mutex](const std::string& line) {
      std::lock_guard lock(*mutex);
      lines->push_back(line);
    };
    sim::Unit unit(cfg);
    RawHost host = open_host(unit);
    ASSERT_TRUE(host.enter_bootloader());
    // A failed ASSERT inside check() returns from that lambda only, so the log check below and the
    // remaining cases still run.
    c.check(host, unit);
    // The unit is still alive and may log from elsewhere, hence the lock. Being declared after the
    // unit, it is released before the unit is destroyed.
    std::lock_guard lock(*mutex);
    EXPECT_TRUE(std::any_of(lines->begin(), lines->end(),
                            [](const std::string& l) { return l.find(" fault: ") != std::string::npos; }));
  }
}
