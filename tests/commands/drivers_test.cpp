// The programming drivers end to end against the simulated unit: the unit's
// flash after a pass, the upgrade events a pass posts, the EEPROM dump, and
// development mode's console hook.

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>

#include "tests/commands/unit_logs.h"
#include "bootloader/commands.h"
#include "bootloader/msg.h"
#include "communication/hid_access.h"
#include "firmware/prog.h"
#include "image/intelhex.h"
#include "platform/console_keys.h"
#include "sim/unit.h"
#include "util/clock.h"
#include "util/trace.h"

namespace {

using Events = std::vector<cmd::Event>;

// A small application for the hardware the simulated unit reports by default.
image::ImageDict small_image(std::uint8_t fill) {
  image::ImageDict app;
  app.store(0x600, {0xEF, 0x10, 0xF0, 0x00});
  app.store(0x604, {51, 1, 9, 0});
  for (std::uint32_t a = 0x608; a < 0xE00; a += 16) app.store(a, image::Row(16, static_cast<std::uint8_t>(fill + a)));
  return app;
}

using PassEvents = std::vector<commands::PassEvent>;

// What breaks the order a pass promises for its events (bootloader/hooks.h),
// or empty when it holds: the wait for the unit first, each Progress within
// a stage that moves bytes, and one PassEnded, last, with the result the
// pass returned.
std::string order_broken(const PassEvents& events, const commands::PassResult& returned) {
  using commands::Phase;
  if (events.empty()) return "no events";
  const auto* first = std::get_if<commands::PhaseEntered>(&events.front());
  if (!first || first->phase != Phase::waiting_for_unit) return "the pass does not begin with the wait";
  std::optional<Phase> stage;
  std::size_t ends = 0;
  for (std::size_t i = 0; i < events.size(); ++i) {
    const std::string at = " (event " + std::to_string(i) + ")";
    if (const auto* entered = std::get_if<commands::PhaseEntered>(&events[i])) stage = entered->phase;
    if (std::holds_alternative<commands::Progress>(events[i]) &&
        (!stage || (*stage != Phase::comparing && *stage != Phase::erasing && *stage != Phase::writing &&
                    *stage != Phase::verifying)))
      return "progress outside a stage that moves bytes" + at;
    if (const auto* ended = std::get_if<commands::PassEnded>(&events[i])) {
      ++ends;
      if (i + 1 != events.size()) return "an event after the pass ended" + at;
      if (ended->result.ok() != returned.ok() || ended->result.name() != returned.name() ||
          ended->result.text() != returned.text())
        return "the pass ended with " + ended->result.text() + ", returned " + returned.text();
    }
  }
  return ends == 1 ? std::string() : "passes ended: " + std::to_string(ends);
}

class Drivers : public ::testing::Test {
 protected:
  void SetUp() override {
    // The unit runs in real time; only the link's own pauses are skipped.
    link.clock = std::make_shared<util::TestClock>(link.stop);
    dir = std::filesystem::temp_directory_path() / ("velmor-drivers-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
  }
  void TearDown() override {
    communication::set_hid_access(nullptr);
    link.comport.reset();
    unit.reset();
    std::filesystem::remove_all(dir);
  }

  sim::Unit& start(sim::UnitConfig cfg) {
    unit = std::make_unique<sim::Unit>(std::move(cfg));
    communication::set_hid_access(unit->hid_access());
    return *unit;
  }

  std::string hex_file(const image::ImageDict& app) {
    const auto path = dir / "app.hex";
    std::ofstream(path, std::ios::binary) << intelhex::write_intelhex(app);
    return path.string();
  }

  // True when the unit's application area holds exactly the laid image.
  bool unit_holds(const image::ImageDict& app) const {
    const auto want = image::convert_dict_to_memory(app).memory;
    const auto have = unit->flash();
    return std::equal(want.begin() + 0x600, want.end(), have.begin() + 0x600);
  }

  static Events drain(cmd::Queue& q) {
    Events out;
    while (auto e = q.try_get()) out.push_back(*e);
    return out;
  }

  trace::Capture trace;
  msg::Link link;
  std::unique_ptr<sim::Unit> unit;
  std::filesystem::path dir;
};

TEST_F(Drivers, BuiltInImageEndsUpInTheUnitsFlashAndTheApplicationRuns) {
  start({});
  cmd::Queue queue;
  commands::ProgramOptions options;
  options.queue = &queue;
  options.app_baudrate = 115200;
  options.boot_baudrate = 250000;
  ASSERT_TRUE(commands::program_unit(link, prog::prog(), options));

  EXPECT_EQ(drain(queue), Events{cmd::Connected{}});
  EXPECT_TRUE(unit_holds(prog::prog()));
  EXPECT_TRUE(unit->wait_for_state(sim::State::application, 2.0));
  EXPECT_TRUE(trace.contains("Baud rate: 115200/250000\n"));
  // The speeds outlive the call.
  EXPECT_EQ(link.application_baudrate, 115200);
  EXPECT_EQ(link.bootloader_baudrate, 250000);
  EXPECT_FALSE(unit->cookie_holder());
}

TEST_F(Drivers, HexFileIsProgrammedIntoARunningUnit) {
  // The unit runs an older application: the entry has to ask it to restart.
  sim::UnitConfig cfg;
  cfg.running = true;
  cfg.flash_in = small_image(0x20);
  start(cfg);
  const auto app = small_image(0x40);
  commands::ProgramOptions options;
  options.app_baudrate = 115200;
  ASSERT_TRUE(commands::program_unit(link, hex_file(app), options));
  EXPECT_TRUE(unit_holds(app));
  EXPECT_TRUE(trace.contains("\nWaiting 10 s for application boot cmd.\n"));
  EXPECT_EQ(unit->counters().app_announces, 1u);
  EXPECT_FALSE(trace.contains("Baud rate:"));  // shown only when the bootloader speed is given
}

// The application runs at 115,200 baud. Asked at another speed it hears noise
// and never restarts into the bootloader: the pass fails at the entry and
// leaves the unit as it was. The entry's waits are skipped on the test clock;
// what the unit made of the poke is read from its own counts once the poke
// has reached it (the application answers a poke it understands at once).
TEST_F(Drivers, AWrongApplicationSpeedFailsAtTheEntryAndLeavesTheUnitAsItWas) {
  sim::UnitConfig cfg;
  cfg.running = true;
  cfg.flash_in = small_image(0x20);
  cfg.debug_period = 0;  // its debug lines would arrive as noise all the while
  start(cfg);
  auto clock = std::dynamic_pointer_cast<util::TestClock>(link.clock);
  // Once the converter is claimed every wait runs out at once and its time is skipped.
  link.events.on<commands::PhaseEntered>([clock](const commands::PhaseEntered& e) {
    if (e.phase == commands::Phase::connected) clock->set_look(0);
  });
  commands::ProgramOptions options;
  options.app_baudrate = 9600;
  const auto result = commands::program_unit(link, hex_file(small_image(0x40)), options);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.failure().reason, commands::Reason::entry);
  EXPECT_EQ(result.failure().detail, "the bootloader could not be entered");
  EXPECT_TRUE(trace.contains("\nBaudrate: 9600 ")) << trace.text();
  EXPECT_TRUE(trace.contains("\nWaiting 10 s for application boot cmd.\n"));
  EXPECT_GE(clock->skipped(), 10.0);  // the application's window, at least

  // Two pokes went out, at the bootloader's speed and at the one asked for.
  unit->wait_for_counters([](const sim::Counters& c) { return c.uart_to_unit >= 2; }, 10.0);
  const auto counters = unit->counters();
  ASSERT_EQ(counters.uart_to_unit, 2u);
  EXPECT_EQ(counters.app_announces, 0u);
  EXPECT_EQ(counters.unlocks, 0u);
  EXPECT_EQ(counters.requests[0x03], 0u);  // nothing erased
  EXPECT_EQ(unit->state(), sim::State::application);
  EXPECT_TRUE(unit_holds(small_image(0x20)));
  EXPECT_FALSE(unit->cookie_holder());
}

sim::UnitConfig config_with(const std::function<void(sim::UnitConfig&)>& change) {
  sim::UnitConfig cfg;
  change(cfg);
  return cfg;
}

// Each fault of the unit ends the pass with its own reason, and its events;
// a pass that finds the fault before erasing leaves the flash alone.
TEST_F(Drivers, EachFaultOfTheUnitEndsThePassWithItsReason) {
  using commands::Reason;
  struct Case {
    const char* name;
    sim::UnitConfig cfg;
    Reason reason;
    const char* text;   // nullptr: any
    Events events;
    const char* trace;  // nullptr: none checked
    bool erases;        // the pass got as far as erasing
  };
  const cmd::Event connect = cmd::Connected{};
  const Case cases[] = {
      {"held by another program", config_with([](auto& c) { c.faults.held_by = sim::Cookie{7, 7, 7, 7}; }),
       Reason::held, "held by another program", {}, nullptr, false},
      {"silent bootloader", config_with([](auto& c) { c.faults.silent_bootloader = true; }), Reason::entry,
       "the bootloader could not be entered", {connect}, nullptr, false},
      {"wrong hardware", config_with([](auto& c) { c.hardware_id = 44; }), Reason::wrong_hardware,
       "wrong hardware: the image is for model 7051, the unit is model 7044", {connect},
       "Error: Wrong hardware! (51!=44)\n", false},
      {"unsupported bootloader", config_with([](auto& c) { c.bootloader_version = 0x0300; }),
       Reason::unsupported_bootloader, "the bootloader's version is not supported", {connect},
       "Error! The version of the boot loader is not supported.\n", false},
      // Over an older application, so that what a refused erase leaves shows.
      {"erase refused", config_with([](auto& c) {
         c.flash_in = small_image(0x20);
         c.faults.refuse_erase = 1000;
       }),
       Reason::erase, "erasing at 0x0600 failed", {connect}, "cmd_erase_flash: Error! \n", true},
      {"write refused", config_with([](auto& c) { c.faults.refuse_write = 1000; }), Reason::write, nullptr, {connect},
       "cmd_write_flash: Error! \n", true},
      {"stuck bytes", config_with([](auto& c) { c.faults.stuck_bytes = 2000; }), Reason::verify, nullptr, {connect},
       "***** Verify fail: addr=", true},
      {"unplugged mid-write", config_with([](auto& c) {
         c.faults.unplug_at = "write";
         c.faults.unplug_at_count = 2;
       }),
       Reason::disconnected, "the converter was disconnected", {connect, cmd::Disconnected{}},
       "program_unit: Error! USB disconnect.\n", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    trace.clear();
    start(c.cfg);
    cmd::Queue queue;
    commands::ProgramOptions options;
    options.queue = &queue;
    options.wait_for_converter = false;
    // Nothing ever answers the entry: once the converter is claimed, its
    // waits need not be sat out in real time.
    auto& clock = static_cast<util::TestClock&>(*link.clock);
    clock.set_look(std::numeric_limits<double>::infinity());
    link.events = {};
    link.events.on<commands::PhaseEntered>([&clock, quiet = c.reason == Reason::entry](const commands::PhaseEntered& e) {
      if (quiet && e.phase == commands::Phase::entering_bootloader) clock.set_look(0.005);
    });
    PassEvents seen;
    link.events.subscribe([&seen](const commands::PassEvent& e) { seen.push_back(e); });
    const commands::PassResult result = commands::program_unit(link, small_image(0x40), options);
    ASSERT_FALSE(result);
    EXPECT_EQ(order_broken(seen, result), "");
    EXPECT_EQ(result.failure().reason, c.reason) << result;
    if (c.text) {
      EXPECT_EQ(result.text(), c.text);
    }
    // A refused write and a wrong byte say where.
    EXPECT_EQ(result.failure().address.has_value(), c.reason == Reason::write || c.reason == Reason::verify ||
                                                        c.reason == Reason::erase)
        << result;
    EXPECT_EQ(drain(queue), c.events);
    if (c.trace) {
      EXPECT_TRUE(trace.contains(c.trace));
    }
    EXPECT_EQ(unit->counters().requests[0x03] > 0, c.erases);
    if (c.reason != Reason::disconnected) {
      EXPECT_FALSE(trace.contains("USB disconnect"));
    }
    communication::set_hid_access(nullptr);
    unit.reset();
  }
}

// Whole passes, a fast pass that finds the image in place and the EEPROM
// dump tell their stages, progress and notices in the promised order, and
// end with the result they return, with what they did to the flash.
TEST_F(Drivers, APassTellsItsEventsInOrderAndEndsWithItsResult) {
  // A unit waiting in its bootloader: no pass needs to ask an application
  // to restart.
  sim::UnitConfig cfg;
  cfg.flash_in = prog::prog();
  start(cfg);
  PassEvents seen;
  link.events.subscribe([&seen](const commands::PassEvent& e) { seen.push_back(e); });
  auto count = [&seen]<class Event>(Event) {
    return std::count_if(seen.begin(), seen.end(), [](const auto& e) { return std::holds_alternative<Event>(e); });
  };
  auto ended = [&seen] { return std::get<commands::PassEnded>(seen.back()).pass; };

  commands::ProgramOptions fast;
  fast.fast = true;
  const auto again = commands::program_unit(link, prog::prog(), fast);
  ASSERT_TRUE(again) << again;
  EXPECT_EQ(order_broken(seen, again), "");
  EXPECT_EQ(count(commands::Notice{}), 1) << "the unit already holds the image";
  EXPECT_EQ(ended().mode, commands::PassMode::fast);
  EXPECT_EQ(ended().chunks_written, 0u);

  seen.clear();
  start(cfg);
  const auto full = commands::program_unit(link, prog::prog(), {});
  ASSERT_TRUE(full) << full;
  EXPECT_EQ(order_broken(seen, full), "");
  EXPECT_GT(count(commands::Progress{}), 0);
  EXPECT_EQ(ended().mode, commands::PassMode::full);
  EXPECT_GT(ended().chunks_written, 0u);

  seen.clear();
  start(cfg);
  const auto previous = std::filesystem::current_path();
  std::filesystem::current_path(dir);
  const auto dumped = commands::read_eeprom(link);
  std::filesystem::current_path(previous);
  EXPECT_TRUE(dumped) << dumped;
  EXPECT_EQ(order_broken(seen, dumped), "");
}

// A stop asked for mid-pass ends it as stopped, with the converter given back.
TEST_F(Drivers, AStopMidPassEndsItAsStopped) {
  sim::UnitConfig cfg;
  cfg.faults.pause_at = "write";
  cfg.log = [stop = link.stop](const std::string& line) {
    if (line.find("fault:") != std::string::npos) stop.request();
  };
  start(cfg);
  const auto result = commands::program_unit(link, small_image(0x40), {});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.failure().reason, commands::Reason::stopped) << result.name();
  EXPECT_FALSE(unit->cookie_holder());
}

TEST_F(Drivers, UnitHoldsEveryByteOfAFileWithStraddlingAndOverlappingRecords) {
  // A record that starts in the bootloader and carries the entry jump, and a
  // shorter record over the start of a longer one: the flash must hold what
  // the file says at each address, the last record covering it winning.
  std::vector<std::pair<std::uint16_t, image::Row>> records{
      {0x5F8, {1, 2, 3, 4, 5, 6, 7, 8, 0xEF, 0x10, 0xF0, 0x00}}, {0x604, {51, 1, 9, 0}}};
  for (std::uint16_t a = 0x608; a < 0xE00; a += 16) records.push_back({a, image::Row(16, static_cast<std::uint8_t>(a))});
  records.push_back({0x1008, image::Row(16, 0x5A)});
  records.push_back({0x1008, image::Row(4, 0xA5)});
  std::string text = ":020000040000FA\n";
  std::vector<std::uint8_t> want(0x10000, 0xFF);
  for (const auto& [address, data] : records) {
    image::Row bytes;
    bytes.reserve(4 + data.size() + 1);
    for (std::uint8_t b : {static_cast<std::uint8_t>(data.size()), static_cast<std::uint8_t>(address >> 8),
                           static_cast<std::uint8_t>(address), std::uint8_t{0}})
      bytes.push_back(b);
    bytes.insert(bytes.end(), data.begin(), data.end());
    bytes.push_back(intelhex::crc_hex(bytes));
    text += ":" + intelhex::hex_string(bytes) + "\n";
    std::copy(data.begin(), data.end(), want.begin() + address);
  }
  const auto path = dir / "app.hex";
  std::ofstream(path, std::ios::binary) << text << ":00000001FF\n";

  start({});
  ASSERT_TRUE(commands::program_unit(link, path.string(), {}));
  const auto have = unit->flash();
  EXPECT_TRUE(std::equal(want.begin() + 0x600, want.end(), have.begin() + 0x600));
  EXPECT_EQ(have[0x600], 0xEF);
  EXPECT_EQ(have[0x100C], 0x5A);
}

TEST_F(Drivers, AUnitUnpluggedAtAnyPhaseFailsThePassAtOnce) {
  struct Case {
    const char* phase;
    int count;
    long long bytes;
  };
  const Case cases[] = {{"entry", 1, -1}, {"info", 1, -1}, {"erase", 1, -1},
                        {"write", 2, -1}, {"read", 1, -1},  {"", 1, 3000}};
  const auto app = small_image(0x33);
  auto clock = std::dynamic_pointer_cast<util::TestClock>(link.clock);
  ASSERT_TRUE(clock);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.phase[0] ? c.phase : "after bytes");
    sim::UnitConfig cfg;
    cfg.faults.unplug_at = c.phase;
    cfg.faults.unplug_at_count = c.count;
    cfg.faults.unplug_after_bytes = c.bytes;
    std::atomic<bool> unplugged{false};
    std::atomic<double> paused_before{0.0};
    std::atomic<int> timeouts_before{0};
    cfg.log = [&](const std::string& line) {
      if (line.find("fault:") != std::string::npos && !unplugged) {
        paused_before = clock->skipped();
        timeouts_before = clock->timeouts();
        unplugged = true;
      }
    };
    start(cfg);
    const auto result = commands::program_unit(link, app, {});
    EXPECT_FALSE(result.ok());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.failure(), commands::Failure(commands::Reason::disconnected, "the converter was disconnected"));
    ASSERT_TRUE(unplugged);
    // The link's and the port's time goes by the test clock: its pauses are
    // skipped and its waits that ran out are counted. A pass that sat out its
    // time limits and retries for a converter that is gone would run out
    // dozens; the read under way when it went may run out once.
    const int ran_out = clock->timeouts() - timeouts_before;
    EXPECT_LE(ran_out, 2);
    const double paused = clock->skipped() - paused_before;
    EXPECT_LT(paused, 0.1);
    std::printf("unplug at %s: %d waits ran out after the unplug, %.3f s of pauses\n",
                c.phase[0] ? c.phase : "3000 bytes", ran_out, paused);
    communication::set_hid_access(nullptr);
    unit.reset();
  }
}

TEST_F(Drivers, WithoutAQueueNothingIsPosted) {
  sim::UnitConfig cfg;
  cfg.faults.unplug_at = "entry";
  start(cfg);
  EXPECT_FALSE(commands::program_unit(link, small_image(0), {}));
  EXPECT_FALSE(trace.contains("program_unit: Error! USB disconnect."));
}

TEST_F(Drivers, MalformedHexFileFailsThePassAndTheConverterIsGivenBack) {
  start({});
  const auto path = dir / "bad.hex";
  std::ofstream(path) << ":020600001234B0\n";
  const auto result = commands::program_unit(link, path.string(), {});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.failure().reason, commands::Reason::file);
  EXPECT_TRUE(result.text().starts_with(path.string() + ": ")) << result;
  EXPECT_FALSE(unit->cookie_holder());
}

TEST_F(Drivers, EepromIsDumpedToAFileInTheWorkingDirectory) {
  start({});
  const auto previous = std::filesystem::current_path();
  std::filesystem::current_path(dir);
  const auto result = commands::read_eeprom(link);
  std::filesystem::current_path(previous);

  EXPECT_TRUE(result) << result;
  std::ifstream in(dir / "eeprom.txt", std::ios::binary);
  std::string written((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(written, commands::eeprom_dump_text(unit->eeprom(), 512));
  EXPECT_EQ(unit->counters().requests[0x08], 1u);
}

TEST_F(Drivers, EepromWithoutABootloaderGivesTheConverterBack) {
  sim::UnitConfig cfg;
  cfg.bootloader_version = 0x0300;
  start(cfg);
  const auto result = commands::read_eeprom(link);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.failure(),
            commands::Failure(commands::Reason::unsupported_bootloader, "the bootloader's version is not supported"));
  EXPECT_FALSE(unit->cookie_holder());
}

TEST_F(Drivers, DevelopmentModeAlternatesConsoleAndPasses) {
  start({});
  const auto app = small_image(0x60);
  const std::string file = hex_file(app);
  int consoles = 0;
  commands::ProgramOptions options;
  options.console_phase = [&](msg::Link& on, const commands::Source& source, const commands::ProgramOptions& given) {
    EXPECT_EQ(std::get<std::string>(source), file);
    EXPECT_TRUE(given.logapplication);
    EXPECT_EQ(&on, &link);
    return ++consoles == 1;  // ask for one pass, then end
  };
  options.logapplication = true;
  options.app_baudrate = 115200;  // the second call enters through the running application
  EXPECT_FALSE(commands::program_unit(link, file, options));
  EXPECT_EQ(consoles, 2);
  EXPECT_TRUE(unit_holds(app));
}

// Development mode with the log console itself, against a unit that runs
// its application and prints its debug lines: keys are scripted, the logs
// go to ./velmor-logs under the test's folder.
class DevelopmentMode : public Drivers {
 protected:
  void SetUp() override {
    Drivers::SetUp();
    previous_dir = std::filesystem::current_path();
    std::filesystem::current_path(dir);
    platform::set_console_keys(keys);
  }
  void TearDown() override {
    // A test that failed half-way leaves the console running: quit it.
    if (run.valid() && run.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
      keys->press('q');
      run.wait();
    }
    platform::set_console_keys(nullptr);
    std::filesystem::current_path(previous_dir);
    Drivers::TearDown();
  }

  sim::Unit& start_running(const image::ImageDict& app) {
    sim::UnitConfig cfg;
    cfg.running = true;
    cfg.flash_in = app;
    cfg.debug_period = 0.1;
    cfg.start_window = 0.5;  // a unit plugged in again starts its application soon
    return start(cfg);
  }

  void develop(const std::string& file, bool keep_going = false) {
    commands::ProgramOptions options;
    options.logapplication = true;
    options.app_baudrate = 115200;
    options.keep_going = keep_going;
    run = std::async(std::launch::async,
                     [this, file, options] { return commands::program_unit(link, file, options).ok(); });
  }

  bool quit() {
    keys->press('q');
    return run.wait_for(std::chrono::seconds(10)) == std::future_status::ready && !run.get();
  }

  // Saves as editors and builds do: a new file renamed over the old one.
  void save(const std::string& file, const std::string& text) {
    std::ofstream(file + ".new", std::ios::binary) << text;
    std::filesystem::rename(file + ".new", file);
  }

  // The main log's lines with their time stamps cut off.
  std::vector<std::string> main_log() const { return unit_logs::main_log(dir); }

  std::size_t banners() const {
    auto lines = main_log();
    return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), "**** New log started ***"));
  }

  // Lines of the unit's debug output logged after the last banner.
  std::size_t lines_since_banner() const {
    auto lines = main_log();
    auto last = std::find(lines.rbegin(), lines.rend(), "**** New log started ***");
    return static_cast<std::size_t>(last - lines.rbegin());
  }

  bool eventually(const std::function<bool()>& done, double limit = 20.0) const {
    return unit_logs::eventually(dir, done, limit);
  }

  std::shared_ptr<platform::ScriptedKeys> keys = std::make_shared<platform::ScriptedKeys>();
  std::filesystem::path previous_dir;
  std::future<bool> run;
};

TEST_F(DevelopmentMode, ConsoleReprogramsOnceWhenTheFileIsReplacedAndComesBackAfterAnUnplug) {
  const auto v1 = small_image(0x20), v2 = small_image(0x40);
  start_running(v1);
  const std::string file = hex_file(v1);
  develop(file);

  // The console comes first: the unit keeps its application.
  ASSERT_TRUE(eventually([&] { return banners() == 1 && lines_since_banner() >= 3; }));
  EXPECT_EQ(unit->counters().unlocks, 0u);

  // A build that is whole but broken is not programmed: the console goes on
  // and the unit is never asked into its bootloader.
  save(file, intelhex::write_intelhex(v2).substr(0, 200) + ":10XXZZ\n:00000001FF\n");
  ASSERT_TRUE(eventually([&] { return trace.contains("waiting for the next change of the file."); }));
  ASSERT_TRUE(eventually([&] { return banners() == 2 && lines_since_banner() >= 3; }));
  EXPECT_EQ(unit->counters().unlocks, 0u);
  EXPECT_TRUE(unit_holds(v1));

  save(file, intelhex::write_intelhex(v2));
  ASSERT_TRUE(eventually([&] { return banners() == 3 && lines_since_banner() >= 3; }));
  EXPECT_TRUE(unit_holds(v2));
  EXPECT_EQ(unit->counters().unlocks, 1u);
  // The entry chunk's erase and the rest's: exactly one pass.
  EXPECT_EQ(unit->counters().requests[0x03], 2u);

  // Unplugged while the console runs: it waits for the converter and starts again.
  unit->unplug();
  ASSERT_TRUE(eventually([&] { return trace.contains("Setting up USB device..."); }));
  unit->plug();
  ASSERT_TRUE(eventually([&] { return banners() == 4 && lines_since_banner() >= 3; }));

  EXPECT_TRUE(quit());
  EXPECT_EQ(unit->counters().unlocks, 1u);
  EXPECT_FALSE(unit->cookie_holder());
}

TEST_F(DevelopmentMode, AFileForAnotherModelLeavesTheUnitRunningItsApplication) {
  // The unit's model is known only once it has been in its bootloader: the
  // pass finds out, erases nothing and starts the application again.
  const auto v1 = small_image(0x20);
  start_running(v1);
  image::ImageDict other = small_image(0x40);
  other.store(0x604, {44, 1, 9, 0});
  const std::string file = hex_file(v1);
  develop(file);
  ASSERT_TRUE(eventually([&] { return banners() == 1; }));
  save(file, intelhex::write_intelhex(other));

  ASSERT_TRUE(eventually([&] { return banners() == 2 && lines_since_banner() >= 3; }));
  EXPECT_TRUE(trace.contains("Error: Wrong hardware! (44!=51)\n"));
  EXPECT_EQ(unit->counters().requests[0x03], 0u);
  EXPECT_EQ(unit->state(), sim::State::application);
  EXPECT_TRUE(unit_holds(v1));

  // Now the model is known: the next such file is refused before the
  // bootloader, and Esc does not get past the check either.
  trace.clear();
  keys->press(27);
  ASSERT_TRUE(eventually([&] { return banners() == 3; }));
  EXPECT_TRUE(trace.contains("Error: Wrong hardware! (44!=51)\n"));
  EXPECT_TRUE(trace.contains("waiting for the next change of the file."));
  EXPECT_EQ(unit->counters().unlocks, 1u);

  EXPECT_TRUE(quit());
}

TEST_F(DevelopmentMode, APassBeginsByRestartingTheApplicationOnlyWhenTheConsoleJustSawItRun) {
  // The Part's order first looks for a bootloader for 1.4 s; a pass after
  // the console has just shown the application's lines asks the application
  // first, and a unit that turns out to be in its bootloader is still entered.
  struct Case {
    const char* name;
    double debug_period;      // 0: the application prints nothing on its own
    bool bootloader_all_along;  // power-cycled: it waits in its bootloader
    bool application_first;
  };
  const Case cases[] = {
      {"printing application", 0.1, false, true},
      {"in its bootloader since its last line", 0.1, true, true},
      {"silent application (Esc)", 0, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto v1 = small_image(0x20), v2 = small_image(0x40);
    sim::UnitConfig cfg;
    cfg.running = true;
    cfg.flash_in = v1;
    cfg.debug_period = c.debug_period;
    cfg.start_window = c.bootloader_all_along ? 4.0 : 0.5;
    start(cfg);
    trace.clear();
    const std::string file = hex_file(v1);
    develop(file);
    ASSERT_TRUE(eventually([&] { return banners() >= 1 && unit->state() == sim::State::application; }));
    if (c.debug_period > 0) {
      const std::size_t seen = lines_since_banner();
      ASSERT_TRUE(eventually([&] { return lines_since_banner() > seen + 2; }));
    }
    if (c.bootloader_all_along) {
      ASSERT_TRUE(unit->power_cycle());
    }
    save(file, intelhex::write_intelhex(v2));
    if (c.debug_period == 0) keys->press(27);
    ASSERT_TRUE(eventually([&] { return unit_holds(v2) && unit->state() == sim::State::application; }));
    EXPECT_EQ(trace.contains("asking it to restart into the bootloader"), c.application_first);
    EXPECT_EQ(trace.contains("Trying to break the application"), !c.application_first || c.bootloader_all_along);
    EXPECT_EQ(unit->counters().unlocks, 1u);
    EXPECT_TRUE(quit());
    std::filesystem::remove_all(dir / "velmor-logs");
  }
}

// The file watch against a running unit: each case changes the file its own
// way, and the unit must end up running exactly the last whole version, with
// one pass per version programmed.
struct WatchCase {
  const char* name;
  bool silent;  // the application prints nothing
  // What the developer or the build does while the console runs.
  std::function<void(class WatchFlow&)> change;
  // Done at the first write of the first pass.
  std::function<void(class WatchFlow&)> during_pass;
  int passes;
};

void PrintTo(const WatchCase& c, std::ostream* os) { *os << c.name; }

class WatchFlow : public DevelopmentMode, public ::testing::WithParamInterface<WatchCase> {
 public:
  // For the cases' steps.
  using DevelopmentMode::eventually;
  using DevelopmentMode::lines_since_banner;
  using DevelopmentMode::save;
  using Drivers::trace;
  using Drivers::unit;
  const image::ImageDict v1 = small_image(0x20), v2 = small_image(0x40), v3 = small_image(0x60);
  std::string file;
  // The version the unit must end up with; a case may change it from the pass's thread.
  std::atomic<const image::ImageDict*> last{&v2};
};

TEST_P(WatchFlow, EverySaveIsProgrammedAndOnlyAWholeFile) {
  const auto& c = GetParam();
  sim::UnitConfig cfg;
  cfg.running = true;
  cfg.flash_in = v1;
  cfg.debug_period = c.silent ? 0 : 0.1;
  start(cfg);
  file = hex_file(v1);
  std::atomic<bool> first_write{true};
  link.events.on<commands::PhaseEntered>([&](const commands::PhaseEntered& e) {
    if (e.phase == commands::Phase::writing && c.during_pass && first_write.exchange(false)) c.during_pass(*this);
  });
  develop(file);
  ASSERT_TRUE(eventually([&] { return banners() == 1; }));
  c.change(*this);
  ASSERT_TRUE(eventually([&] {
    return unit_holds(*last.load()) && unit->state() == sim::State::application &&
           banners() == static_cast<std::size_t>(c.passes) + 1;
  }));
  EXPECT_EQ(unit->counters().unlocks, static_cast<std::uint64_t>(c.passes));
  EXPECT_TRUE(quit());
  EXPECT_EQ(unit->counters().unlocks, static_cast<std::uint64_t>(c.passes));
}

INSTANTIATE_TEST_SUITE_P(
    Changes, WatchFlow,
    ::testing::Values(
        WatchCase{"silent_unit", true, [](WatchFlow& t) { t.save(t.file, intelhex::write_intelhex(t.v2)); }, {}, 1},
        WatchCase{"saved_during_the_pass", false, [](WatchFlow& t) { t.save(t.file, intelhex::write_intelhex(t.v2)); },
                  [](WatchFlow& t) {
                    t.save(t.file, intelhex::write_intelhex(t.v3));
                    t.last = &t.v3;
                  },
                  2},
        // A build that writes the file slowly: the first part is never programmed.
        WatchCase{"cut_short", false,
                  [](WatchFlow& t) {
                    const std::string whole = intelhex::write_intelhex(t.v2);
                    std::ofstream(t.file, std::ios::binary | std::ios::trunc) << whole.substr(0, whole.size() / 2);
                    ASSERT_TRUE(t.eventually([&] { return t.trace.contains("waiting for it to be complete"); }));
                    ASSERT_TRUE(t.eventually([&] { return t.lines_since_banner() >= 3; }));
                    EXPECT_EQ(t.unit->counters().unlocks, 0u);
                    std::ofstream(t.file, std::ios::binary | std::ios::app) << whole.substr(whole.size() / 2);
                  },
                  {}, 1},
        // A build that deletes its output first, while a pass runs; the
        // console starts without the file and it comes back.
        WatchCase{"deleted_and_recreated", false,
                  [](WatchFlow& t) {
                    t.save(t.file, intelhex::write_intelhex(t.v2));
                    ASSERT_TRUE(t.eventually([&] { return t.trace.contains("Cannot see " + t.file); }));
                    t.save(t.file, intelhex::write_intelhex(t.v3));
                    t.last = &t.v3;
                  },
                  [](WatchFlow& t) { std::filesystem::remove(t.file); }, 2}),
    [](const auto& info) { return std::string(info.param.name); });

// --keep-going: a pass that fails half-way (the unit unplugged during the
// write, its entry erased) leaves development mode running; the console
// waits for the unit, and Esc programs it.
TEST_F(DevelopmentMode, KeepGoingProgramsAgainAfterAFailedPass) {
  const auto v1 = small_image(0x20), v2 = small_image(0x40);
  sim::UnitConfig cfg;
  cfg.running = true;
  cfg.flash_in = v1;
  cfg.debug_period = 0.1;
  cfg.start_window = 0.5;
  cfg.faults.unplug_at = "write";
  cfg.faults.replug_after = 0.2;
  start(cfg);
  const std::string file = hex_file(v1);
  develop(file, true);
  ASSERT_TRUE(eventually([&] { return banners() == 1; }));
  save(file, intelhex::write_intelhex(v2));
  ASSERT_TRUE(eventually([&] { return trace.contains("going on (--keep-going)"); }));
  // The console's round that finds the converter gone, then the one after
  // it is back: Esc reaches that one (the wait for the converter drops keys).
  ASSERT_TRUE(eventually([&] { return trace.contains("The converter is back.") && banners() == 3; }));
  EXPECT_EQ(run.wait_for(std::chrono::seconds(0)), std::future_status::timeout) << "development mode ended";
  EXPECT_FALSE(unit_holds(v2));
  keys->press(27);
  ASSERT_TRUE(eventually([&] { return banners() == 4 && unit_holds(v2) && unit->state() == sim::State::application; }));
  EXPECT_TRUE(quit());
}

}  // namespace
