// velmor-dev --serial end to end: the unit's UART on a pseudo-terminal served
// by velmor-unit-sim, as through an FTDI adapter.

#include <gtest/gtest.h>

#include "tests/ports/child.h"

namespace {

using namespace ports_test;

// Model 7051: application at 115,200 baud; a 1 KB application.
const std::string SMALL_HEX = VELMOR_SOURCE_DIR "/tests/commands/data/small.hex";

struct SerialUnit {
  TempDir dir;
  fs::path tty = dir.path / "unit";
  fs::path flash = dir.path / "flash.hex";
  Child sim;

  // `faults`: further options of the simulated unit.
  explicit SerialUnit(std::vector<std::string> faults = {})
      : sim(dir.path, "sim", with(faults, {VELMOR_UNIT_SIM, "--pty", tty.string(), "--running", "--flash-out", flash.string()})) {
    EXPECT_TRUE(appears(tty, 5.0)) << sim.out() << sim.err();
  }
  Child dev(std::vector<std::string> args) {
    args.insert(args.begin(), VELMOR_DEV);
    return Child(dir.path, "dev", std::move(args));
  }

 private:
  static std::vector<std::string> with(const std::vector<std::string>& more, std::vector<std::string> args) {
    args.insert(args.end(), more.begin(), more.end());
    return args;
  }
};

TEST(SerialCli, ProgramsARunningUnitAndItsFlashEqualsTheFile) {
  SerialUnit unit;
  Child dev = unit.dev({"program", SMALL_HEX, "--serial", unit.tty.string(), "--verbose"});
  ASSERT_EQ(dev.wait(90), 0) << dev.out() << dev.err();
  // The named port is listed as the one used.
  EXPECT_NE(dev.out().find("---USING---> " + unit.tty.string()), std::string::npos);
  ASSERT_EQ(unit.sim.stop(), 0);
  EXPECT_EQ(differences(SMALL_HEX, unit.flash), 0u);
}

// After a development-mode pass the port goes back to the application's
// speed at once, yet only once the run request is on the wire: the unit then
// leaves its bootloader and its start-up lines are shown whole.
TEST(SerialCli, DevelopShowsTheApplicationStartingAfterAPass) {
  SerialUnit unit;
  Child dev = unit.dev({"develop", SMALL_HEX, "--serial", unit.tty.string(), "--full"});
  ASSERT_TRUE(dev.shows("ADC:", 30)) << dev.out() << dev.err();
  ASSERT_TRUE(dev.send("\033"));
  ASSERT_TRUE(dev.shows(", verified", 60)) << dev.out() << dev.err();
  ASSERT_TRUE(dev.shows("Reset: software", 30)) << dev.out() << dev.err() << unit.sim.out() << unit.sim.err();
  const std::string out = dev.out();
  EXPECT_NE(out.find("started\nReset: software", out.find(", verified")), std::string::npos) << out;
  ASSERT_TRUE(dev.send("q"));
  EXPECT_NE(dev.wait(30), -1) << dev.out() << dev.err();
}

TEST(SerialCli, EepromOverTheSerialPort) {
  SerialUnit unit;
  Child dev = unit.dev({"eeprom", "--serial", unit.tty.string()});
  ASSERT_EQ(dev.wait(60), 0) << dev.err();
  EXPECT_TRUE(fs::exists(unit.dir.path / "eeprom.txt"));
}

// The application runs at 115,200 baud; asked at another speed it hears
// noise and never restarts into the bootloader. The speed asked for is the
// one the serial port is set to for the poke. The drivers tests sit out the
// application's window against a unit at the wrong speed on a test clock;
// here the unit goes away during that window, and the pass still ends with
// one failure and no success, however late the end comes.
TEST(SerialCli, AWrongApplicationSpeedFailsCleanly) {
  SerialUnit unit;
  Child dev = unit.dev({"program", SMALL_HEX, "--serial", unit.tty.string(), "--app-baudrate", "9600", "--verbose"});
  const std::string waiting = "Waiting 10 s for application boot cmd.";
  ASSERT_TRUE(dev.shows(waiting, 30)) << dev.out() << dev.err();
  const std::string shown = dev.out();
  const auto speed = shown.rfind("rs232_baud:", shown.find(waiting));
  ASSERT_NE(speed, std::string::npos) << shown;
  EXPECT_EQ(shown.substr(speed, shown.find('\n', speed) - speed), "rs232_baud:9600") << shown;
  unit.sim.stop(SIGKILL);
  ASSERT_EQ(dev.wait(60), 1) << dev.out() << dev.err();
  EXPECT_NE(dev.out().find("velmor-dev: failed"), std::string::npos);
  EXPECT_EQ(dev.out().find("velmor-dev: done"), std::string::npos);
}

// The unit holds the first write unanswered, so the kill lands in the middle
// of the pass however fast the pass would otherwise run.
TEST(SerialCli, TheSimulatorKilledMidPassFailsThePassWithinItsLimits) {
  SerialUnit unit({"--pause-at", "write"});
  Child dev = unit.dev({"program", SMALL_HEX, "--serial", unit.tty.string(), "--verbose"});
  ASSERT_TRUE(dev.shows("cmd_write_flash", 30)) << dev.out() << dev.err();
  unit.sim.stop(SIGKILL);
  ASSERT_EQ(dev.wait(60), 1) << dev.out() << dev.err();
  EXPECT_NE(dev.out().find("is gone"), std::string::npos);
  EXPECT_NE(dev.out().find("velmor-dev: failed"), std::string::npos);
  EXPECT_EQ(dev.out().find("velmor-dev: done"), std::string::npos);
}

// A port that cannot serve: one error line, exit 1 at once, no wait for
// Enter (standard input is a pipe, not a terminal, and stays open).
TEST(SerialCli, APortThatIsNotASerialDeviceEndsWithOneLine) {
  TempDir dir;
  std::ofstream(dir.path / "plain.txt") << "not a tty\n";
  struct Case {
    std::string port, says;
  } cases[] = {
      {(dir.path / "missing").string(), "No such file or directory"},
      {(dir.path / "plain.txt").string(), "is not a serial device"},
      {"/dev/null", "is not a serial device"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.port);
    Child dev(dir.path, "dev", {VELMOR_DEV, "program", SMALL_HEX, "--serial", c.port});
    ASSERT_EQ(dev.wait(10), 1) << dev.out() << dev.err();
    const std::string out = dev.out();
    const auto line = out.find("velmor-dev: failed: I/O Error: ");
    ASSERT_NE(line, std::string::npos) << out;
    EXPECT_LT(out.find(c.says, line), out.find('\n', line)) << out;
    EXPECT_EQ(out.find("I/O Error", out.find('\n', line)), std::string::npos) << "said once";
  }
}

}  // namespace
