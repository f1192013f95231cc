// The unit's running application: debug lines, the poke and restart into the
// bootloader, the "^" commands and the modem relay.
#include <gtest/gtest.h>

#include "sim/firmware.h"
#include "tests/sim/raw_host.h"

namespace {

using namespace simtest;

struct Running {
  explicit Running(int baud = 115200) : unit(config(baud)), host(open_host(unit)) {
    host.cookie({1, 2, 3, 4});
    host.set_speed(baud);
  }
  static sim::UnitConfig config(int baud) {
    sim::UnitConfig cfg;
    cfg.running = true;
    cfg.app_baudrate = baud;
    cfg.flash_in = image::ImageDict{{0x600, {0xEF, 0x10, 0xF0, 0x03}}};
    return cfg;
  }
  sim::Unit unit;
  RawHost host;
};

TEST(SimApplication, PrintsDebugLinesAtItsSpeed) {
  Running r(4800);
  EXPECT_EQ(r.unit.state(), sim::State::application);
  ASSERT_TRUE(r.host.wait_text("CSQ: ", 1.5));
  EXPECT_TRUE(r.host.wait_text("\r\n", 0.5));
  EXPECT_NE(r.host.text.find("DBG uptime="), std::string::npos) << r.host.text;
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

TEST(SimApplication, ModemAnswers) {
  struct Case {
    const char* command;
    const char* reply;
  } cases[] = {
      {"AT+CGMM", "\r\nLE910C4-EU\r\n\r\nOK\r\n"},
      {"at+cgmm", "\r\nLE910C4-EU\r\n\r\nOK\r\n"},
      {"AT", "\r\nOK\r\n"},
      {"at+csq", "\r\n+CSQ: 17,99\r\n\r\nOK\r\n"},
      {"AT+NOPE", "\r\nERROR\r\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(sim::Firmware::modem_reply(c.command), c.reply) << c.command;
}

}  // namespace
