// The console over a serial adapter that goes away and comes back: said
// once, keys live, the port tried again about once a second, and the console
// (with its banner) started again only once the port is back.

#include "bootloader/drivers.h"
#include "bootloader/link.h"
#include "bootloader/msg.h"
#include "tests/console/console_fixture.h"
#include "tests/serial/fake_serial.h"

namespace console_test {
namespace {

using msg::ConsoleResult;

std::size_t count_of(const std::string& text, std::string_view part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

class SerialLoss : public ConsoleTest {
 protected:
  void SetUp() override {
    ConsoleTest::SetUp();
    previous_dir = fs::current_path();
    fs::current_path(dir);  // the console logs under ./velmor-logs
    access->ports = {{"/dev/ttyUSB0", "FT232R USB UART", "USB VID:PID=0403:6001"}};
    communication::set_serial_access(access);
    platform::set_console_keys(serial_keys);
    link.clock = clock;
    options.usb = false;
    options.port_name = "/dev/ttyUSB0";
    ASSERT_TRUE(msg::open(link, {.usb = false, .port_name = options.port_name}));
  }
  void TearDown() override {
    communication::set_serial_access(nullptr);
    platform::set_console_keys(nullptr);
    fs::current_path(previous_dir);
    ConsoleTest::TearDown();
  }

  // The adapter is pulled under the open port: the system says it hung up,
  // and reads answer "nothing, no error" at once. A new device is what the
  // next successful open gets.
  void pull_adapter(int failed_opens) {
    access->state->hung_up = true;
    access->state = std::make_shared<test::FakeSerialState>();
    access->refusals_left = failed_opens;
  }

  std::size_t banners() {
    std::ifstream f(msg::get_log_filename(msg::local_now(), {}, "velmor-logs"));
    std::string all((std::istreambuf_iterator<char>(f)), {});
    return count_of(all, "**** New log started ***");
  }

  fs::path previous_dir;
  std::shared_ptr<test::FakeSerialAccess> access = std::make_shared<test::FakeSerialAccess>();
  std::shared_ptr<platform::ScriptedKeys> serial_keys = std::make_shared<platform::ScriptedKeys>();
  std::shared_ptr<util::TestClock> clock = std::make_shared<util::TestClock>();
  msg::Link link;
  commands::ProgramOptions options;
};

TEST_F(SerialLoss, APulledAdapterIsSaidOnceAndTriedAgainEverySecondUntilItIsBack) {
  pull_adapter(3);
  EXPECT_EQ(commands::console_round(link, std::nullopt, options), ConsoleResult::device_gone);
  // The first open, three that failed, one that worked: one a second.
  EXPECT_EQ(access->opened.size(), 5u);
  EXPECT_GE(clock->skipped(), 4.0);
  EXPECT_LT(clock->skipped(), 4.5);
  EXPECT_EQ(count_of(out.text(), "/dev/ttyUSB0 is gone; opening it again every second (q quits)."), 1u) << out.text();
  EXPECT_EQ(count_of(out.text(), "The serial port /dev/ttyUSB0 is back."), 1u);
  // Neither the port listing of each attempt (only the first open's) nor a
  // console per attempt.
  EXPECT_EQ(count_of(out.text(), "Comports found"), 1u);
  EXPECT_EQ(banners(), 1u);
  ASSERT_TRUE(link.comport->isconnected());

  // The next round is the console again, on the port that came back.
  access->state->hung_up = true;
  access->refusals_left = 1000;
  serial_keys->press('q');
  EXPECT_EQ(commands::console_round(link, std::nullopt, options), ConsoleResult::quit);
  EXPECT_EQ(banners(), 2u);
  // q was seen before the first attempt to open the port again.
  EXPECT_EQ(access->opened.size(), 5u);
}

}  // namespace
}  // namespace console_test
