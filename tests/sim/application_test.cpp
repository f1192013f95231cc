// The unit's running application: debug lines, the poke and restart into the
// bootloader, the "^" commands and the modem relay.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <thread>

#include "sim/firmware.h"
#include "tests/sim/raw_host.h"

namespace {

using namespace simtest;

// A unit that is already running its application, and a host that holds the converter and listens
// at the application's speed. The host is opened from the unit, so it is declared after it and is
// destroyed first.
struct Running {
  explicit Running(int baud = 115200, double debug_period = 0.5) : unit(config(baud, debug_period)), host(open_host(unit)) {
    // The converter passes data on to the unit only while a cookie is held; without this claim
    // whatever the tests write would be ignored.
    host.cookie({1, 2, 3, 4});
    host.set_speed(baud);
  }
  static sim::UnitConfig config(int baud, double debug_period) {
    sim::UnitConfig cfg;
    cfg.running = true;
    cfg.app_baudrate = baud;
    cfg.debug_period = debug_period;
    // A restart passes through the bootloader, which waits this long before it starts the
    // application. Tests that look for the bootloader state have to catch it within this tenth of
    // a second.
    cfg.start_window = 0.1;
    // With nothing at 0x600 the bootloader would stay in charge after its window, and no restart
    // would reach the banner again.
    cfg.flash_in = image::ImageDict{{0x600, {0xEF, 0x10, 0xF0, 0x03}}};
    return cfg;
  }
  sim::Unit unit;
  RawHost host;
};

// Counts matches that do not overlap, as the search resumes behind each one. The text looked for
// must not be empty, or the search would never advance.
std::size_t count(const std::string& text, std::string_view what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

TEST(SimApplication, DebugLinesCarryTheConsoleWordsAndTheOddLineEnd) {
  Running r(115200, 0.02);
  r.host.drain(0.5);  // a few rounds of its debug bursts
  const std::string& t = r.host.text;
  for (const char* word : {"CSQ", "ADC:", "Int:", "AT#SI", "CMGL:", "#3*", "ir_send", "Sanyo", "Velmor", "AT#SSEND",
                           "AT#SS", "AT#SRECV", "Thermostat", "DBG uptime="})
    EXPECT_NE(t.find(word), std::string::npos) << word;
  // Each CR LF pair holds one CR and one LF, so taking the pairs off both totals leaves the
  // unpaired ones: "a\r\nb\rc\n" has one pair, two CR and two LF, hence one lone CR and one lone
  // LF.
  std::size_t crlf = count(t, "\r\n");
  std::size_t lone_cr = count(t, "\r") - crlf, lone_lf = count(t, "\n") - crlf;
  EXPECT_GE(lone_cr, 1u);
  EXPECT_GE(lone_lf, 1u);
  EXPECT_GT(crlf, 4 * (lone_cr + lone_lf)) << "most lines end in CR LF";
  bool unprintable = std::any_of(t.begin(), t.end(), [](char c) {
    auto b = static_cast<unsigned char>(c);
    return b < 9 || (b > 13 && b < 32) || b > 126;
  });
  EXPECT_TRUE(unprintable);
}

TEST(SimApplication, SilentWithoutADebugPeriod) {
  Running r(115200, 0);
  ASSERT_TRUE(r.host.wait_text("UART2 modem LE910C4-EU\r\n", 5.0)) << r.host.text;  // the start-up banner, whole
  // Clearing before the banner is complete would let its tail arrive during the drain and break
  // the check for silence.
  r.host.text.clear();
  r.host.drain(0.3);
  EXPECT_EQ(r.host.text, "");
}

// The start-up banner tells a power-on from a reset the software asked for.
TEST(SimApplication, BannerAfterPowerCycleSoftRebootAndRestart) {
  struct Case {
    const char* name;
    void (*act)(Running&);
    const char* reset;
  } cases[] = {
      {"power-cycle", [](Running& r) { EXPECT_TRUE(r.unit.power_cycle()); }, "Reset: power-on"},
      {"^9", [](Running& r) { r.host.write_text("^9"); }, "Reset: software"},
      {"APP_RESTART_ALT",
       [](Running& r) {
         // A failed assertion in here leaves only this lambda; the checks in the loop below still
         // run.
         r.host.write_text(handshake::POKE);
         ASSERT_TRUE(r.host.wait_text(handshake::APP_ANNOUNCE, 1.0));
         r.host.write_text(handshake::APP_RESTART_ALT);
       },
       "Reset: software"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Running r;
    r.host.drain(0.05);
    // Drops the first start's banner, which could otherwise satisfy the waits below.
    r.host.text.clear();
    c.act(r);
    EXPECT_TRUE(r.unit.wait_for_state(sim::State::bootloader, 0.5));
    ASSERT_TRUE(r.host.wait_text("Velmor 7051 rev 1 started\r\n", 2.0)) << r.host.text;
    EXPECT_TRUE(r.host.wait_text(std::string(c.reset) + "\r\nUART1 115200 baud, UART2 modem LE910C4-EU\r\n", 0.5))
        << r.host.text;
    // The start that Running began with is the first, the restart the second.
    EXPECT_EQ(r.unit.counters().app_starts, 2u);
  }
}

TEST(SimApplication, SaysALineAndFloodsInOrder) {
  Running r(115200, 0);
  r.host.drain(0.05);
  r.host.text.clear();
  ASSERT_TRUE(r.unit.say("hello world"));
  ASSERT_TRUE(r.host.wait_text("hello world\r\n", 1.0));

  ASSERT_TRUE(r.unit.flood(100));
  ASSERT_TRUE(r.host.wait_text("Flood line 100 of 100:", 3.0));
  // The wait above ends at the colon of the last line; this brings in the rest of it, which the
  // loop compares.
  r.host.drain(0.02);
  std::size_t at = 0;
  for (int i = 1; i <= 100; ++i) {
    // Each search begins at the previous match, so a line that is missing or comes too early
    // yields npos.
    at = r.host.text.find(fmt::format("Flood line {} of 100: the quick brown fox jumps over the lazy dog\r\n", i), at);
    ASSERT_NE(at, std::string::npos) << "line " << i;
  }

  // Only a running application prints.
  r.host.write_text("^9");
  ASSERT_TRUE(r.unit.wait_for_state(sim::State::bootloader, 0.5));
  EXPECT_FALSE(r.unit.say("too early"));
  EXPECT_FALSE(r.unit.flood(1));
}

TEST(SimApplication, RestartsIntoTheBootloaderOnlyAfterItsAnnouncement) {
  Running r;
  // The answer without the announcement before it is nothing to the application.
  r.host.write_text(handshake::APP_RESTART);
  r.host.drain(0.15);
  EXPECT_EQ(r.unit.state(), sim::State::application);

  r.host.text.clear();
  r.host.write_text(handshake::POKE);
  ASSERT_TRUE(r.host.wait_text(handshake::APP_ANNOUNCE, 1.0));
  r.host.write_text(handshake::APP_RESTART);
  // The bootloader talks at 250000 baud, not at the application's 115200, so the host has to
  // follow before it can read the announcement.
  r.host.set_speed(250000);
  r.host.text.clear();
  EXPECT_TRUE(r.host.wait_text(handshake::BOOT_ANNOUNCE, 1.0));
  EXPECT_EQ(r.unit.state(), sim::State::bootloader);
  r.host.write_text(handshake::BOOT_UNLOCK);
  EXPECT_TRUE(r.unit.wait_for_state(sim::State::programming, 0.5));
}

TEST(SimApplication, CaretCommandsAndModemRelay) {
  Running r;
  r.host.write_text("^\"ab");
  ASSERT_TRUE(r.host.wait_text("ab", 1.0));  // echo on
  r.host.write_text("^#");
  r.host.drain(0.05);
  r.host.text.clear();
  r.host.write_text("cd");
  r.host.drain(0.1);
  // Debug lines keep arriving here, so the test looks for the echo itself and not for empty text.
  EXPECT_EQ(r.host.text.find("cd"), std::string::npos);  // echo off

  r.host.write_text("^)");
  ASSERT_TRUE(r.unit.wait_for_state(sim::State::relay, 0.5));
  r.host.text.clear();
  r.host.write_text("AT+CGMM\r");
  EXPECT_TRUE(r.host.wait_text("\r\nLE910C4-EU\r\n\r\nOK\r\n", 1.0));
  r.host.write_text("^^^");
  EXPECT_TRUE(r.unit.wait_for_state(sim::State::application, 0.5));

  r.host.write_text("^9");  // soft reboot: the bootloader starts again
  EXPECT_TRUE(r.unit.wait_for_state(sim::State::bootloader, 0.5));
}

// A host that stalls for a moment loses what the converter could not hold,
// and then gets the rest: the converter does not keep reporting the overrun
// while the unit goes on talking.
TEST(SimApplication, FloodGoesOnAfterAnOverrun) {
  Running r(460800, 0);
  r.host.drain(0.05);
  // Some 20,000 bytes, at up to 68 a line, far more than the host's report buffer and the
  // converter can hold unread.
  ASSERT_TRUE(r.unit.flood(300));
  // The host stalls until the converter has lost bytes.
  ASSERT_TRUE(r.unit.wait_for_counters([](const sim::Counters& c) { return c.overruns >= 1; }, 10.0));
  r.host.text.clear();
  EXPECT_TRUE(r.host.wait_text("Flood line 300 of 300: the quick brown fox jumps over the lazy dog\r\n", 10.0));
}

TEST(SimApplication, ModemAnswersTheProbeAsA4GModule) {
  // Every command of the developer console's modem probe is known to it.
  const char* probe[] = {"AT+CGMM",  "AT+CGSN",     "AT+CGMR",   "AT#SWPKGV", "AT#SWOPTIONS", "AT+CFUN?",
                         "AT#WS46?", "AT+WS46?",    "AT#BND?",   "AT#FWSWITCH=?", "AT#FWSWITCH?", "AT#ICO?",
                         "at+cgmm",  "at+cgmr",     "at+cgsn",   "at+creg?",  "at+cops?",     "at#servinfo",
                         "at#rfsts", "at#ss=1",     "at#si=1",   "at+csq",    "at+cesq"};
  // The final OK tells a known command from an unknown one, which gets ERROR; upper and lower case
  // both count as known.
  for (const char* c : probe) EXPECT_TRUE(sim::Firmware::modem_reply(c).ends_with("\r\nOK\r\n")) << c;

  struct Case {
    const char* command;
    const char* reply;
  } cases[] = {
      {"AT+CGMM", "\r\nLE910C4-EU\r\n\r\nOK\r\n"},
      {"at+cgmm", "\r\nLE910C4-EU\r\n\r\nOK\r\n"},
      {"AT", "\r\nOK\r\n"},
      {"at+csq", "\r\n+CSQ: 17,99\r\n\r\nOK\r\n"},
      {"at+creg?", "\r\n+CREG: 0,1\r\n\r\nOK\r\n"},
      {"AT+NOPE", "\r\nERROR\r\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(sim::Firmware::modem_reply(c.command), c.reply) << c.command;
}

}  // namespace
