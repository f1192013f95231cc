#include "bootloader/relay.h"

#include "tests/console/console_fixture.h"

namespace console_test {
namespace {

using msg::ConsoleResult;

// The unit relaying to its modem. A probe read takes what the modem has
// answered at once instead of sitting out its 0.6 s.
class ModemPort : public Port {
 public:
  bool answering = false;

  bool write(std::string_view text) override {
    Port::write(text);
    if (answering && text.size() > 1 && text.back() == '\r')
      push(std::string(text.substr(0, text.size() - 1)) + "\r\r\n\x07OK\r\n");
    return true;
  }
  std::string read(std::size_t length, double timeout = 1.0) override {
    return Port::read(length, length > 1 ? 0.001 : timeout);
  }
};

std::string probe_sent() {
  std::string sent;
  for (auto command : msg::MODEM_PROBE) sent += std::string(command) + "\r";
  return sent;
}

TEST(Relay, ProbeListIsTheTwentyThreeCommandsInOrder) {
  ASSERT_EQ(msg::MODEM_PROBE.size(), 23u);
  EXPECT_EQ(msg::MODEM_PROBE.front(), "AT+CGMM");
  EXPECT_EQ(msg::MODEM_PROBE[9], "AT#FWSWITCH=?");
  EXPECT_EQ(msg::MODEM_PROBE[12], "at+cgmm");
  EXPECT_EQ(msg::MODEM_PROBE.back(), "at+cesq");
}

TEST(Relay, F5WithASilentModemPrintsEachCommandAndAnEmptyLine) {
  ModemPort port;
  platform::ScriptedKeys keys;
  for (int k : {0, 63, 0, 62}) keys.press(k);
  trace::Capture out;
  EXPECT_TRUE(msg::relay_uarts(port, keys, util::StopToken()));
  std::string expected = "\nF5 - send some test AT commands\n\n";
  for (auto command : msg::MODEM_PROBE) expected += std::string(command) + "\n\n";
  EXPECT_EQ(out.text(), expected);
  EXPECT_EQ(port.written(), probe_sent() + "^^^");
}

TEST(Relay, AnswersShowUnchangedInTheProbeAndFilteredInTheLoop) {
  ModemPort port;
  port.answering = true;
  port.push("\x07");
  platform::ScriptedKeys keys;
  for (int k : {int('z'), 0, 63, 0, 99, 0, 62}) keys.press(k);  // F-key 99 is ignored without a word
  trace::Capture out;
  EXPECT_TRUE(msg::relay_uarts(port, keys, util::StopToken()));
  std::string expected = "\nF5 - send some test AT commands\n\nz.";
  for (auto command : msg::MODEM_PROBE)
    expected += std::string(command) + "\n" + std::string(command) + "\r\r\n\x07OK\r\n\n";
  EXPECT_EQ(out.text(), expected);
  EXPECT_EQ(port.written(), "z" + probe_sent() + "^^^");
}

TEST_F(ConsoleTest, F4RelaysWithEnterAndReturnsToTheCharacterReadBeforeIt) {
  port.push("p");
  keys.press(0);
  keys.press(62);
  keys.press_text("AT\r");
  keys.press(0);
  keys.press(62);
  keys.press(27);
  EXPECT_EQ(msg::app_logger(io()), ConsoleResult::reprogram);
  EXPECT_EQ(port.written(), "^)AT\r^^^");
  EXPECT_EQ(out.text(), "Relay UART1<->UART2....\n\nF5 - send some test AT commands\n\nAT\r\np\n");
  // The relay is marked in the main log, among the unit's lines.
  EXPECT_EQ(logged(), (Lines{"=== relay UART1<->UART2 started", "=== relay sent: AT", "=== relay UART1<->UART2 ended", "p"}));
}

// The relay's traffic goes to the main log as lines, like the unit's, and
// with --timestamps each line on screen starts with its stamp; the probe's
// answers are still shown unchanged after it.
TEST_F(ConsoleTest, RelayTrafficAndProbeAnswersAreLoggedAndStamped) {
  ModemPort modem;
  modem.answering = true;
  // The modem's echo and answer come after the typed line's carriage return.
  for (std::string_view answer : {"", "", "", "AT\r\r\nOK\r\n"}) modem.answer_next(answer);
  for (int k : {0, 62, int('A'), int('T'), int('\r')}) keys.press(k);
  msg::ConsoleIo with = io();
  msg::ConsoleIo console{modem, keys, {}, with.logfolder, with.clock, with.stop};
  auto run = std::async(std::launch::async, [&] { return msg::app_logger(console, {.screen = {.timestamps = true}}); });
  ASSERT_TRUE(shown("OK\r\n"));
  for (int k : {0, 63, 0, 62, 27}) keys.press(k);
  EXPECT_EQ(run.get(), ConsoleResult::reprogram);

  Lines want{"=== relay UART1<->UART2 started", "=== relay sent: AT", "AT", "", "OK"};
  for (auto command : msg::MODEM_PROBE) {
    want.push_back("=== relay sent: " + std::string(command));
    for (std::string line : {std::string(command), std::string(), std::string(".OK")}) want.push_back(line);
  }
  want.push_back("=== relay UART1<->UART2 ended");
  EXPECT_EQ(logged(), want);

  const std::string at = "240131-14:05:09.123 ";
  EXPECT_TRUE(out.contains(at + "AT\r\n" + at + "AT\r\r\n" + at + "OK\r\n" + at + "AT+CGMM\n" + at + "AT+CGMM\r\r\n" +
                           at + "\x07OK\r\n\n" + at + "AT+CGSN\n"))
      << out.text();
}

}  // namespace
}  // namespace console_test
