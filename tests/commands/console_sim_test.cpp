// The log console against the simulated unit: another program that takes
// the converter while the console runs, and key r on units with and without
// an application.

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <future>

#include "tests/commands/unit_logs.h"
#include "bootloader/console.h"
#include "bootloader/msg.h"
#include "communication/hid_access.h"
#include "platform/console_keys.h"
#include "protocol/bootloader.h"
#include "sim/unit.h"
#include "tests/sim/raw_host.h"
#include "util/clock.h"
#include "util/trace.h"

namespace {

namespace fs = std::filesystem;

image::ImageDict small_app() {
  image::ImageDict app;
  app.store(0x600, {0xEF, 0x10, 0xF0, 0x00});
  app.store(0x604, {51, 1, 9, 0});
  for (std::uint32_t a = 0x608; a < 0xA00; a += 16) app.store(a, image::Row(16, static_cast<std::uint8_t>(a)));
  return app;
}

class ConsoleOnUnit : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() / ("velmor-console-sim-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    previous_dir = fs::current_path();
    fs::current_path(dir);
    platform::set_console_keys(keys);
  }
  void TearDown() override {
    if (run.valid() && run.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
      keys->press('q');
      run.wait();
    }
    platform::set_console_keys(nullptr);
    if (link.comport) msg::close(link);
    communication::set_hid_access(nullptr);
    link.comport.reset();
    unit.reset();
    fs::current_path(previous_dir);
    fs::remove_all(dir);
  }

  void start_unit(sim::UnitConfig cfg) {
    cfg.app_baudrate = 115200;
    cfg.debug_period = 0.1;
    unit = std::make_unique<sim::Unit>(std::move(cfg));
    communication::set_hid_access(unit->hid_access());
  }

  // The console as development mode runs it: claimed by msg::open, then given back.
  void start_console() {
    link.application_baudrate = 115200;
    ASSERT_TRUE(msg::open(link, {}));
    msg::release(link);
    run = std::async(std::launch::async, [this] { return msg::app_logger(link, {.baudrate = 115200}); });
  }

  std::vector<std::string> main_log() const { return unit_logs::main_log(dir); }

  std::size_t logged_after(std::string_view marker, std::string_view start) const {
    auto lines = main_log();
    auto at = std::find_if(lines.begin(), lines.end(), [&](const auto& l) { return l.starts_with(marker); });
    if (at == lines.end()) return 0;
    return static_cast<std::size_t>(
        std::count_if(at, lines.end(), [&](const auto& l) { return l.starts_with(start); }));
  }

  bool eventually(const std::function<bool()>& done, double limit = 20.0) const {
    return unit_logs::eventually(dir, done, limit);
  }

  trace::Capture trace;
  msg::Link link;
  std::unique_ptr<sim::Unit> unit;
  std::shared_ptr<platform::ScriptedKeys> keys = std::make_shared<platform::ScriptedKeys>();
  fs::path dir, previous_dir;
  std::future<msg::ConsoleResult> run;
};

// A second program (velmor-dev program in another terminal) claims the
// converter, restarts the application into its bootloader, reads from it at
// the bootloader's speed, starts the application and gives the converter
// back, leaving it at the bootloader's speed. The console shows and logs
// none of that, and then the application again at its own speed.
TEST_F(ConsoleOnUnit, AnotherProgramsPassIsHiddenAndTheApplicationComesBackAtItsSpeed) {
  sim::UnitConfig cfg;
  cfg.running = true;
  cfg.flash_in = small_app();
  start_unit(cfg);
  start_console();
  ASSERT_TRUE(eventually([&] { return logged_after("**** New log started", "DBG uptime=") >= 1; }));

  simtest::RawHost other(unit->hid_access()->open(protocol::VENDOR_ID, protocol::PRODUCT_ID));
  ASSERT_TRUE(other.ok());
  const sim::Cookie theirs{9, 9, 9, 9};
  ASSERT_EQ(other.cookie(theirs), theirs);
  other.set_speed(115200);
  other.write_text(handshake::POKE);
  ASSERT_TRUE(other.wait_text(handshake::APP_ANNOUNCE, 5));
  other.write_text(handshake::APP_RESTART);
  other.set_speed(250000);
  ASSERT_TRUE(other.wait_text(handshake::BOOT_ANNOUNCE, 5));
  other.write_text(handshake::BOOT_UNLOCK);
  ASSERT_TRUE(unit->wait_for_state(sim::State::programming, 5));
  const auto read = unit->counters().requests[protocol::OP_READ_FLASH];
  other.write_text(simtest::RawHost::frame(protocol::read_flash_request(0x600, 1024)));
  ASSERT_TRUE(unit->wait_for_counters([&](const sim::Counters& c) { return c.requests[protocol::OP_READ_FLASH] > read; }, 5));
  other.drain(0.05);
  other.write_text(simtest::RawHost::frame(protocol::run_application_request()));
  ASSERT_TRUE(unit->wait_for_state(sim::State::application, 5));
  ASSERT_EQ(other.cookie(theirs), sim::Cookie{});  // given back; the converter stays at 250,000 baud

  ASSERT_TRUE(eventually([&] { return trace.contains("The other program is done"); }));
  ASSERT_TRUE(eventually([&] { return logged_after("=== the other program gave", "DBG uptime=") >= 2; }));
  keys->press(27);
  ASSERT_EQ(run.get(), msg::ConsoleResult::reprogram);

  EXPECT_EQ(unit->converter_baudrate_divisor(), protocol::speed_divisor(115200));
  const auto lines = main_log();
  auto claimed = std::find_if(lines.begin(), lines.end(), [](const auto& l) { return l.starts_with("=== another program"); });
  ASSERT_NE(claimed, lines.end());
  EXPECT_EQ(*claimed, "=== another program claimed the converter (9, 9, 9, 9); its traffic is not logged");
  EXPECT_TRUE((claimed + 1)->starts_with("=== the other program gave the converter back; ")) << *(claimed + 1);
  // Not a character of its handshake or of the bootloader's reply, on screen or in the log.
  for (auto text : {handshake::APP_ANNOUNCE, handshake::BOOT_ANNOUNCE, std::string_view("\x0f")}) {
    EXPECT_FALSE(trace.contains(text)) << text;
    EXPECT_TRUE(std::none_of(lines.begin(), lines.end(), [&](const auto& l) { return l.find(text) != std::string::npos; }))
        << text;
  }
}

// Key r: after the run request the application is asked to announce
// itself. A unit whose application area is erased stays in its bootloader,
// and the console says so instead of calling the application started.
TEST_F(ConsoleOnUnit, KeyRSaysWhetherTheApplicationStarted) {
  const struct {
    bool application;
    std::string said;
    sim::State state;
  } cases[] = {
      {true, "The unit's application was started again.", sim::State::application},
      {false, "The unit stays in its bootloader: no application answered after the run request.", sim::State::bootloader},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.application);
    sim::UnitConfig cfg;
    cfg.running = c.application;
    if (c.application) cfg.flash_in = small_app();
    start_unit(cfg);
    start_console();
    keys->press('r');
    ASSERT_TRUE(eventually([&] { return trace.contains(c.said); }));
    keys->press(27);
    ASSERT_EQ(run.get(), msg::ConsoleResult::reprogram);
    EXPECT_EQ(unit->state(), c.state);
    EXPECT_EQ(unit->counters().requests[protocol::OP_RUN_APPLICATION], 1u);  // one run request
    EXPECT_FALSE(unit->cookie_holder());
    msg::close(link);
    trace.clear();
  }
}

}  // namespace
