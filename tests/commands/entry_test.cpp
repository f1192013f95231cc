// Entering the bootloader against a scripted unit: which texts go out at
// which speed for an announcement at once, after a poke, from the running
// application, and never; and how connect_bootloader repeats.

#include <gtest/gtest.h>

#include "bootloader/commands.h"
#include "protocol/handshake.h"
#include "bootloader/msg.h"
#include "fake_unit.h"
#include "util/clock.h"
#include "util/trace.h"

namespace {

using commands::Bytes;
using fake::FakeBootloader;
using fake::FakePort;
namespace hs = handshake;

constexpr int BOOT = 250000;
constexpr int APP = 4800;

// The unit's side of the handshake. The bootloader's requests go on to a
// FakeBootloader; the texts of the handshake are answered here.
struct ScriptedUnit {
  // Member bootloader is built before this body runs, so port.on_write already holds its frame
  // handler; copying that handler and wrapping it keeps framed requests answered. The lambda
  // captures this, so the object must not move.
  explicit ScriptedUnit(FakePort& p) : port(p), bootloader(p) {
    auto frames = port.on_write;
    port.on_write = [this, frames](FakePort& p, const std::string& text) {
      if (!text.empty() && static_cast<std::uint8_t>(text[0]) == msg::STX) return frames(p, text);
      handshake(text);
    };
  }

  // The port's speed matters as much as the text: one and the same poke addresses the bootloader
  // at 250000 and the application at 4800. A text at the wrong speed gets silence.
  void handshake(const std::string& text) {
    if (port.baud == BOOT && text == hs::BOOT_UNLOCK) {
      if (!unlock_answer.empty()) port.feed(unlock_answer);
    } else if (port.baud == BOOT && text == hs::POKE) {
      if (announce_on_poke) port.feed(std::string(hs::BOOT_ANNOUNCE));
    } else if (port.baud == APP && text == hs::POKE) {
      if (app_running) port.feed_after(0.3, std::string(hs::APP_ANNOUNCE));
    } else if (port.baud == APP && text == hs::APP_RESTART) {
      // From here on pokes at 4800 stay silent and those at 250000 are announced. The announcement
      // below comes 0.1 s later and stays readable across the speed change, since the fake port
      // keeps its text.
      app_running = false;
      announce_on_poke = true;
      port.feed_after(0.1, std::string(hs::BOOT_ANNOUNCE));
    }
  }

  FakePort& port;
  FakeBootloader bootloader;
  std::string unlock_answer = "OK\r\n";
  bool announce_on_poke = false;
  bool app_running = false;
};

class Entry : public fake::UnitTest<ScriptedUnit> {};

using Texts = std::vector<std::string>;
const std::string X(hs::POKE), UNLOCK(hs::BOOT_UNLOCK), RESTART(hs::APP_RESTART);

TEST_F(Entry, AnnouncementAtOnceIsAnsweredWithoutAPoke) {
  port->feed_after(0.05, std::string(hs::BOOT_ANNOUNCE));
  EXPECT_TRUE(commands::_unlock_bootloader(link, 1.2));
  EXPECT_EQ(port->written_texts(), Texts{UNLOCK});
  EXPECT_EQ(port->baud, BOOT);
  EXPECT_TRUE(trace.contains("\nTrying to unlock the boot loader... (timeout=1.20)\n"));
  EXPECT_TRUE(trace.contains("set_bootloader_mode: got:  4f4b0d0a\n"));
  EXPECT_TRUE(trace.contains("set_bootloader_mode: len=4 got: OK\r\n"));
}

// The first look of 0.2 s finds nothing, so X goes out. With announce_on_poke false the poke
// brings nothing either; the announcement at 1.0 s falls in the second look of 1.2 s.
TEST_F(Entry, AnnouncementAfterOneSecondIsCaughtInTheSecondLook) {
  port->feed_after(1.0, std::string(hs::BOOT_ANNOUNCE));
  EXPECT_TRUE(commands::_unlock_bootloader(link, 1.2));
  EXPECT_EQ(port->written_at(BOOT), (Texts{X, UNLOCK}));
  EXPECT_TRUE(trace.contains("\ntrying again 2 - sending \"x\"\n"));
}

TEST_F(Entry, AnyAnswerToTheUnlockCountsAndStrangeOnesAreNotEchoed) {
  // The hex line lists every byte of the answer. The second answer holds the control bytes 01 and
  // 1b, so a notice is expected in place of its text.
  struct Case {
    std::string answer;
    const char* codes;
    const char* shown;
  } cases[] = {
      {"K", "4b", "set_bootloader_mode: len=1 got: K\n"},
      {"\x01\x1b[2J", "011b5b324a", "set_bootloader_mode: got illegal char.\n"},
  };
  for (const auto& c : cases) {
    // Otherwise a line left by the previous case could satisfy the checks.
    trace.clear();
    unit->unlock_answer = c.answer;
    port->feed_after(0.02, std::string(hs::BOOT_ANNOUNCE));
    EXPECT_TRUE(commands::_unlock_bootloader(link, 1.2));
    EXPECT_TRUE(trace.contains(std::string("set_bootloader_mode: got:  ") + c.codes + "\n")) << trace.text();
    EXPECT_TRUE(trace.contains(c.shown)) << trace.text();
  }
}

// The announcement at 0.05 s draws the first unlock. Silence leads to a poke, which brings a new
// announcement and the second unlock; after more silence a last X goes out and the call gives up.
TEST_F(Entry, UnansweredUnlockPokesAfterEachLookAndFailsAtTheApplicationSpeed) {
  unit->unlock_answer.clear();
  unit->announce_on_poke = true;
  port->feed_after(0.05, std::string(hs::BOOT_ANNOUNCE));
  EXPECT_FALSE(commands::_unlock_bootloader(link, 1.2));
  EXPECT_EQ(port->written_texts(), (Texts{UNLOCK, X, UNLOCK, X}));
  EXPECT_EQ(port->baud, APP);
  EXPECT_TRUE(trace.contains("\ntrying again 1 - sending \"x\"\n"));
  EXPECT_TRUE(trace.text().ends_with("\nTrying to unlock the boot loader... failed.\n"));
}

// The poke at 250000 gets nothing because announce_on_poke is still false. The one at 4800 is
// answered after 0.3 s, and the restart's own announcement lets the unlock follow without another
// poke.
TEST_F(Entry, RunningApplicationIsAskedToRestartIntoTheBootloader) {
  link.application_baudrate = APP;
  unit->app_running = true;
  EXPECT_TRUE(commands::set_bootloader_mode(link));
  // This check must be fatal: the loop indexes writes by the expected count.
  ASSERT_EQ(port->writes.size(), 4u);
  const std::vector<std::pair<int, std::string>> expected = {{BOOT, X}, {APP, X}, {APP, RESTART}, {BOOT, UNLOCK}};
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(port->writes[i].baud, expected[i].first) << i;
    EXPECT_EQ(port->writes[i].text, expected[i].second) << i;
  }
  EXPECT_EQ(port->baud, BOOT);
  EXPECT_TRUE(trace.contains("\nWaiting 10 s for application boot cmd.\n"));
  EXPECT_TRUE(trace.contains("\nTrying to unlock the boot loader... (timeout=6.00)\n"));
}

TEST_F(Entry, ApplicationFirstAsksTheApplicationAndFallsBackToTheWholeEntry) {
  // Development mode's entry once the console has seen the application run:
  // the application is asked at once; a unit in its bootloader after all is
  // entered by the whole entry that follows; the hint serves one attempt.
  struct Case {
    const char* name;
    bool app_running;
    std::vector<std::pair<int, std::string>> writes;
  };
  // A running application answers X, so the restart leads straight to the unlock. Otherwise X at
  // 4800 meets silence, and the poke at 250000 brings the announcement.
  const std::vector<Case> cases = {
      {"application running", true, {{APP, X}, {APP, RESTART}, {BOOT, UNLOCK}}},
      {"bootloader all along", false, {{APP, X}, {BOOT, X}, {BOOT, UNLOCK}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both cases share one unit, and the first restart leaves app_running false and
    // announce_on_poke true, so writes, hint and flags are set anew each round.
    port->writes.clear();
    link.application_baudrate = APP;
    unit->app_running = c.app_running;
    unit->announce_on_poke = !c.app_running;
    EXPECT_TRUE(commands::set_bootloader_mode_application_first(link));
    ASSERT_EQ(port->writes.size(), c.writes.size());
    for (std::size_t i = 0; i < c.writes.size(); ++i) {
      EXPECT_EQ(port->writes[i].baud, c.writes[i].first) << i;
      EXPECT_EQ(port->writes[i].text, c.writes[i].second) << i;
    }
    EXPECT_EQ(port->baud, BOOT);
  }
}

TEST_F(Entry, UnitThatNeverAnswersEndsAtTheBootloaderSpeed) {
  const double started = clock->now();
  EXPECT_FALSE(commands::set_bootloader_mode(link));
  // The windows add up to 11.4 s of test clock time; without the application's window only 1.4 s
  // would pass and the check would fail.
  EXPECT_GE(clock->now() - started, 11.0);  // 0.2 + 1.2 + the application's 10 s window
  EXPECT_EQ(port->written_at(BOOT), Texts{X});
  EXPECT_EQ(port->written_at(APP), Texts{X});
  EXPECT_EQ(port->baud, BOOT);
  EXPECT_TRUE(trace.text().ends_with("\nset_bootloader_mode: Error! Failed entering bootloader mode.\n"
                                     "Baudrate: 250000\n"));
}

// The link has no port here, so the call must fail before using one. Matching the whole trace also
// rules out output from an entry attempt.
TEST_F(Entry, ConnectWithoutAttemptsFailsWithoutTouchingThePort) {
  link.comport.reset();
  EXPECT_FALSE(commands::connect_bootloader(link, 0));
  EXPECT_EQ(trace.text(), "connect_bootloader: ERROR! Failed connecting to the boot loader.\n");
}

TEST_F(Entry, ConnectStoresTheRecordAndStopsAtAnUnsupportedVersion) {
  port->feed_after(0.02, std::string(hs::BOOT_ANNOUNCE));
  ASSERT_TRUE(commands::connect_bootloader(link));
  ASSERT_TRUE(link.bootloader_info);
  EXPECT_EQ(link.bootloader_info->hardwareid, 51);

  // The link still holds the record of the first connect, which the refusal has to clear. Emptying
  // requests makes the count below cover the second call alone.
  unit->bootloader.version = 0x0300;
  unit->bootloader.requests.clear();
  port->feed_after(0.02, std::string(hs::BOOT_ANNOUNCE));
  const auto refused = commands::connect_bootloader(link, 3);
  ASSERT_FALSE(refused);
  // One request although three attempts were allowed: an unsupported version is not retried.
  EXPECT_EQ(unit->bootloader.requests.size(), 1u);
  EXPECT_EQ(refused.failure().reason, commands::Reason::unsupported_bootloader);
  EXPECT_FALSE(link.bootloader_info) << "a refused version leaves no record";
  EXPECT_FALSE(trace.contains("connect_bootloader: ERROR!"));
}

TEST_F(Entry, ConnectRepeatsAtOnceWhenTheInformationReadFails) {
  // Characters behind the unlock answer arrive first and spoil the first read.
  unit->announce_on_poke = true;
  // The index counts from 0 over all requests, so only the first information read is spoiled;
  // later ones get the normal reply.
  unit->bootloader.script = [](const Bytes&, std::size_t index) {
    return index == 0 ? std::optional<std::string>("late") : std::nullopt;
  };
  port->feed_after(0.02, std::string(hs::BOOT_ANNOUNCE));
  ASSERT_TRUE(commands::connect_bootloader(link, 2));
  EXPECT_EQ(unit->bootloader.requests_with(0x00).size(), 2u);
  ASSERT_TRUE(link.bootloader_info);
  // The second attempt unlocks again: look 1 finds nothing, the poke brings the announcement.
  Texts handshake;
  // Framed requests go out at the same speed, so their leading STX is what tells them from
  // handshake texts.
  for (const auto& t : port->written_at(BOOT))
    if (static_cast<std::uint8_t>(t[0]) != msg::STX) handshake.push_back(t);
  EXPECT_EQ(handshake, (Texts{UNLOCK, X, UNLOCK}));
}

TEST_F(Entry, ConnectGivesUpAfterItsAttempts) {
  // Entry succeeds every time, the information read never does.
  unit->announce_on_poke = true;
  // Each attempt sends one information request, so the limit of 2 shows up as two. The second
  // entry relies on the announcement its poke brings.
  unit->bootloader.script = [](const Bytes&, std::size_t) { return std::optional<std::string>("late"); };
  port->feed_after(0.02, std::string(hs::BOOT_ANNOUNCE));
  EXPECT_FALSE(commands::connect_bootloader(link, 2));
  EXPECT_EQ(unit->bootloader.requests_with(0x00).size(), 2u);
  EXPECT_FALSE(link.bootloader_info);
  EXPECT_TRUE(trace.text().ends_with("connect_bootloader: ERROR! Failed connecting to the boot loader.\n"));
}

}  // namespace
