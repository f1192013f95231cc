#include <unistd.h>

#include <condition_variable>
#include <functional>
#include <iterator>

#include "image/intelhex.h"
#include "platform/terminal_keys.h"
#include "tests/console/console_fixture.h"

namespace console_test {
namespace {

using msg::ConsoleResult;

TEST(LogNames, TimeStampAndDailyFileNames) {
  msg::LocalTime t{2024, 1, 31, 14, 5, 9, 123987};
  EXPECT_EQ(msg::get_timestamp(t), "240131-14:05:09.123");
  EXPECT_EQ(msg::get_log_filename(t), "./velmor-logs/2024-01-31-7051-log.txt");
  EXPECT_EQ(msg::get_log_filename({2009, 3, 4, 0, 0, 0, 999}, msg::SIGNAL_INFO, "d"),
            "d/2009-03-04-7051-log-signal-info.txt");
}

struct AssemblyCase {
  const char* name;
  std::string received;
  Lines lines;  // in the main log and, each with a line break, on the console
};

class LineAssembly : public ConsoleTest, public ::testing::WithParamInterface<AssemblyCase> {};

TEST_P(LineAssembly, LinesInTheLogAndOnTheConsole) {
  const auto& c = GetParam();
  EXPECT_EQ(run_over(c.received), ConsoleResult::device_gone);
  EXPECT_EQ(logged(), c.lines);
  std::string shown;
  for (const auto& l : c.lines) shown += l + "\n";
  EXPECT_EQ(out.text(), shown);
}

INSTANTIATE_TEST_SUITE_P(
    Table, LineAssembly,
    ::testing::Values(AssemblyCase{"CrLfAndLoneLf", "abc\r\ndef\n", {"abc", "def"}},
                      AssemblyCase{"LoneCr", "a\rb\r", {"a", "b"}},
                      AssemblyCase{"CrCrIsAnEmptyLine", "a\r\rb\r\n", {"a", "", "b"}},
                      AssemblyCase{"LfLfDropsTheSecond", "\na\n\nb\n", {"a", "b"}},
                      AssemblyCase{"OutsideThePrintableSet",
                                   std::string("a\0b\x7f\x80\xff\x1b\x08\tc\x0b\x0cz\r\n", 15),
                                   {"a.b.....\tc\x0b\x0cz"}},
                      AssemblyCase{"PartialLineAtHangUp", "abc\r\nde", {"abc", "de"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ConsoleTest, WhatThePortHeldWhenTheDeviceWentIsLogged) {
  port.push("abc\r\nde");
  port.connected = false;
  EXPECT_EQ(msg::app_logger(io()), ConsoleResult::device_gone);
  EXPECT_EQ(logged(), (Lines{"abc", "de"}));
}

TEST_F(ConsoleTest, BannersStartBothLogsAndLinesCarryTheTimeStamp) {
  run_over("abc\r\n", {.log_to_file = Lines{"xyz"}});
  const Lines banner = {std::string(59, '-'), "**** New log started ***"};
  Lines main = banner;
  main.push_back("abc");
  EXPECT_EQ(log_lines(), main);
  EXPECT_EQ(log_lines(msg::SIGNAL_INFO), banner);
  std::ifstream f(msg::get_log_filename(today, {}, (dir / "logs").string()));
  std::string first;
  std::getline(f, first);
  EXPECT_EQ(first, "240131-14:05:09.123 " + std::string(59, '-'));
}

TEST_F(ConsoleTest, WithoutLogOnlyTheBannerReachesTheMainLog) {
  run_over("abc\r\n", {.log = false});
  EXPECT_EQ(log_lines().size(), 2u);
  EXPECT_EQ(out.text(), "abc\n");
}

TEST_F(ConsoleTest, CsqLinesReachTheSignalInfoLogOnlyEveryThirtieth) {
  std::string text;
  for (int i = 1; i <= 61; ++i) text += "+CSQ: " + std::to_string(i) + ",99\r\n";
  run_over(text, {.log_to_file = Lines{"CSQ"}});
  EXPECT_EQ(logged(msg::SIGNAL_INFO), (Lines{"+CSQ: 1,99", "+CSQ: 31,99", "+CSQ: 61,99"}));
  EXPECT_EQ(logged().size(), 61u);
}

TEST_F(ConsoleTest, CsqLinesOutsideTheListCountAndALineIsWrittenOncePerWord) {
  // The second "+CSQ:" line is the 30th line with CSQ after the first, so it
  // is written although the 29 lines before it match no word of the list.
  std::string text = "+CSQ: 1\r\n";
  for (int i = 0; i < 29; ++i) text += "AT+CSQ\r\n";
  text += "+CSQ: 2\r\nADC: 5 Int: 3\r\nother\r\n";
  run_over(text, {.log_to_file = Lines{"+CSQ:", "ADC:", "Int:"}});
  EXPECT_EQ(logged(msg::SIGNAL_INFO), (Lines{"+CSQ: 1", "+CSQ: 2", "ADC: 5 Int: 3", "ADC: 5 Int: 3"}));
}

TEST_F(ConsoleTest, FilterShowsAMatchWithTheTwoLinesAfterIt) {
  keys.press('v');
  run_over("x1\r\nADC: 1\r\ny1\r\ny2\r\ny3\r\nADC: 2\r\nz1\r\nADC: 3\r\nz2\r\nz3\r\nz4\r\n");
  EXPECT_EQ(out.text(), "ADC: 1\ny1\ny2\nADC: 2\nz1\nADC: 3\nz2\nz3\n");
  EXPECT_EQ(logged().size(), 11u);
}

TEST_F(ConsoleTest, KeysThatEndTheRun) {
  port.read_limit = 0.001;
  for (auto [key, result] : {std::pair{27, ConsoleResult::reprogram}, std::pair{int('q'), ConsoleResult::quit}}) {
    keys.press(key);
    EXPECT_EQ(msg::app_logger(io()), result) << key;
  }
}

TEST_F(ConsoleTest, KeysSendTheirTextToTheUnit) {
  port.read_limit = 0.001;
  keys.press_text("!09^x");
  for (int f : {59, 60, 63}) {
    keys.press(0);
    keys.press(f);
  }
  keys.press(27);
  EXPECT_EQ(msg::app_logger(io()), ConsoleResult::reprogram);
  EXPECT_EQ(port.written(), "09^x^\"^#^9");
  EXPECT_EQ(port.claims, 1);
  EXPECT_EQ(port.releases, 0);  // ! keeps its claim
  EXPECT_EQ(out.text(), "Enable writing to comport..\nSoft reboot\n");
}

TEST_F(ConsoleTest, UnknownAndHighKeysChangeNothing) {
  port.read_limit = 0.001;
  // An unknown function key, a cursor key as some consoles send it, codes
  // above 127 and a letter without a meaning; then Esc still acts.
  for (int k : {0, 99, 224, 72, 200, 255, 300, int('z'), 27}) keys.press(k);
  EXPECT_EQ(msg::app_logger(io()), ConsoleResult::reprogram);
  EXPECT_EQ(out.text(), "Unkown key: 99\n");
  EXPECT_EQ(port.written(), "");
}

// Keys a developer presses by habit, as terminals send them: none may ask
// for a pass or send anything to the unit.
TEST_F(ConsoleTest, TerminalKeysNeitherReprogramNorReachTheUnit) {
  port.read_limit = 0.001;
  platform::TerminalKeyDecoder decoder;
  for (const char* sequence : {"\x1b[H", "\x1b[1~", "\x1b[7~", "\x1bOH", "\x1b[F", "\x1b[4~", "\x1b[8~",
                               "\x1b[23~", "\x1b[24~", "\x1b[Z", "\x1bx", "\x1b\x1b[A", "\x1b[1;2S",
                               "\x1b[23;5~", "\x1b[15$", "\x1b[2~", "\x1b[3~"})
    decoder.feed(sequence);
  decoder.feed("q");
  decoder.expire();
  for (int k : decoder.keys()) keys.press(k);
  EXPECT_EQ(msg::app_logger(io()), ConsoleResult::quit);
  EXPECT_EQ(port.written(), "");
}

TEST_F(ConsoleTest, HelpFreezesUntilAKeyWhichIsDropped) {
  port.read_limit = 0.001;
  keys.press_text("hq");
  keys.press(27);
  EXPECT_EQ(msg::app_logger(io()), ConsoleResult::reprogram);
  EXPECT_TRUE(out.contains("\nHelp\n-------\n!       - get cookie and enable write\nF1 - echo on\n"));
  // Then only the keys the short help does not name, before the prompt:
  // no key is listed twice.
  EXPECT_TRUE(out.contains("q       - quit logger\n\nOther keys:\n  Esc "));
  EXPECT_TRUE(out.contains("  Ctrl-C     quit, like q (exit status 1)\n\nPress space to continue...\n"));
  for (const char* named : {"\n  !  ", "\n  F1 ", "\n  F2 ", "\n  F4 ", "\n  b  ", "\n  space ", "\n  q"})
    EXPECT_FALSE(out.contains(named)) << named;
}

TEST_F(ConsoleTest, TextKeysWithoutTheClaimSaySoOnceWhereTheUnitNeedsIt) {
  const std::string hint = "press ! to enable writing";
  for (bool needs_claim : {true, false}) {
    SCOPED_TRACE(needs_claim);
    out.clear();
    const std::size_t before = port.written().size();
    port.read_limit = 0.001;
    // F1 and both digits before ! go out unclaimed; the hint comes once.
    keys.press(0);
    keys.press(59);
    keys.press_text("56!7x");
    keys.press(27);
    auto console = io();
    console.writes_need_claim = needs_claim;
    EXPECT_EQ(msg::app_logger(console), ConsoleResult::reprogram);
    const std::string text = out.text();
    std::size_t said = 0;
    for (auto at = text.find(hint); at != std::string::npos; at = text.find(hint, at + 1)) ++said;
    EXPECT_EQ(said, needs_claim ? 1u : 0u) << text;
    EXPECT_EQ(port.written().substr(before), "^\"567x");
  }
}

struct OwnTextCase {
  const char* name;
  std::string text;
  msg::Screen screen;
  std::string stamp;
  std::string expected;
};

class OwnText : public ::testing::TestWithParam<OwnTextCase> {};

TEST_P(OwnText, ColourAndStampPerLine) {
  const auto& c = GetParam();
  EXPECT_EQ(msg::own_text(c.text, c.screen, c.stamp), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Table, OwnText,
    ::testing::Values(
        OwnTextCase{"Plain", "a\n\nb\n", {}, "", "a\n\nb\n"},
        // Empty lines stay empty; the colour ends before each line break.
        OwnTextCase{"Colour", "\n\n Master\n\n", {false, true}, "", "\n\n\x1b[36m Master\x1b[0m\n\n"},
        OwnTextCase{"Stamp", "a\nb", {true, false}, "S", "S a\nS b"},
        // A line redrawn in place keeps its carriage return in front.
        OwnTextCase{"InPlace", "\r  50%\x1b[K", {true, true}, "S", "\rS \x1b[36m  50%\x1b[K\x1b[0m"}),
    [](const auto& info) { return std::string(info.param.name); });

// Sets NO_COLOR, or removes it for nullptr. (Windows has no setenv, and its
// _putenv_s removes a variable set to "", which reads the same as unset here.)
void set_no_color(const char* value) {
#ifdef _WIN32
  ::_putenv_s("NO_COLOR", value ? value : "");
#else
  if (value)
    ::setenv("NO_COLOR", value, 1);
  else
    ::unsetenv("NO_COLOR");
#endif
}

TEST(Colour, OnlyOnATerminalAndNeverWithNoColor) {
  struct Case {
    bool terminal;
    const char* no_color;  // nullptr: not set
    bool colour;
  } cases[] = {{true, nullptr, true}, {true, "", true}, {true, "1", false}, {false, nullptr, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.terminal << " " << (c.no_color ? c.no_color : "(unset)"));
    set_no_color(c.no_color);
    EXPECT_EQ(msg::colour_wanted(c.terminal), c.colour);
  }
  set_no_color(nullptr);
}

TEST_F(ConsoleTest, TimeStampsAndColourAreOnScreenOnlyNeverInTheLogs) {
  keys.press('b');
  msg::ConsoleOptions options;
  options.screen = {true, true};
  run_over("abc\r\n", options);
  const std::string stamp = "240131-14:05:09.123 ";
  EXPECT_EQ(out.text(), "\n" + stamp + "\x1b[36m*** Fire alarm about to be started ****\x1b[0m\n" + stamp + "abc\n");
  EXPECT_EQ(logged(), Lines{"abc"});
  EXPECT_EQ(logged(msg::SIGNAL_INFO), Lines{" MICDATA: Fire alarm about to be started."});
  for (const auto& entry : fs::directory_iterator(dir / "logs")) {
    std::ifstream f(entry.path());
    const std::string all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    EXPECT_EQ(all.find('\x1b'), std::string::npos) << entry.path();
  }
}

struct RestartCase {
  char key;
  bool enters;       // the bootloader answers (r), or the announcement comes (s)
  bool app_answers;  // after r's run request
  std::string written;
  int runs;
  std::vector<int> speeds;
  std::string said;
};

TEST_F(ConsoleTest, RestartAndAnswerKeysClaimOnlyForTheirExchange) {
  const RestartCase cases[] = {
      // The speed is set again after the run command, and the application
      // is poked until it announces itself.
      {'r', true, true, "x", 1, {4800, 4800}, "The unit's application was started again.\n"},
      // A unit without an application stays in its bootloader: three pokes, no answer.
      {'r', true, false, "xxx", 1, {4800, 4800},
       "The unit stays in its bootloader: no application answered after the run request.\n"},
      // A failed entry sends no run command, and the speed is set back.
      {'r', false, false, "", 0, {4800, 4800}, "The unit's bootloader could not be entered; the application goes on.\n"},
      {'s', true, false, "~RST", 0, {4800}, "Announcement answered.\n"},
      {'s', false, false, "", 0, {4800}, "No announcement came; nothing was sent.\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.key << c.enters << c.app_answers);
    Port p;
    p.read_limit = 0.001;
    int runs = 0;
    msg::ConsoleIo console = io();
    msg::ConsoleIo with{p, keys, {}, console.logfolder, console.clock, console.stop};
    with.link.connect_bootloader = [&] { return c.enters; };
    with.link.cmd_run_application = [&] { ++runs; };
    // s waits 10 s for the announcement; r a second after each poke.
    with.link.wait_for = [&](std::string_view text, double limit) {
      if (text != "~VAP>") return false;
      if (limit == 10.0) return c.enters;
      return limit == 1.0 && runs == 1 && c.app_answers;
    };
    out.clear();
    keys.press(c.key);
    keys.press(27);
    EXPECT_EQ(msg::app_logger(with), ConsoleResult::reprogram);
    EXPECT_EQ(p.written(), c.written);
    EXPECT_EQ(runs, c.runs);
    EXPECT_EQ(p.speeds, c.speeds);
    EXPECT_EQ(p.claims, 1);
    EXPECT_EQ(p.releases, 1);
    EXPECT_TRUE(out.text().ends_with(c.said)) << out.text();
  }
}

// Keys r and s do nothing while another program holds the converter: the
// entry would only change the speed under it.
TEST_F(ConsoleTest, RestartAndAnswerKeysLeaveAConverterHeldElsewhereAlone) {
  port.read_limit = 0.001;
  port.claim_taken = false;
  msg::ConsoleIo with = io();
  with.held_elsewhere = [] { return std::optional<std::string>("(9, 9, 9, 9)"); };
  int entries = 0;
  with.link.connect_bootloader = [&] { return ++entries > 0; };
  with.link.wait_for = [&](std::string_view, double) { return ++entries > 0; };
  keys.press_text("rs");
  keys.press(27);
  EXPECT_EQ(msg::app_logger(with), ConsoleResult::reprogram);
  EXPECT_EQ(entries, 0);
  EXPECT_EQ(port.written(), "");
}

// Keys r and s wait for the unit's markers; what it prints meanwhile is
// assembled into lines and logged, not echoed raw.
TEST_F(ConsoleTest, WhatTheUnitSaysDuringRAndSIsLoggedAsLines) {
  port.read_limit = 0.001;
  std::function<void(std::string_view)> sink;
  msg::ConsoleIo with = io();
  with.link.route_unit_text = [&](std::function<void(std::string_view)> s) { sink = std::move(s); };
  with.link.connect_bootloader = [&] {
    if (sink) sink(std::string("\xff\0boot\r", 7));
    return false;
  };
  with.link.wait_for = [&](std::string_view, double) {
    if (sink) sink("app line\r\nVAP");
    return false;
  };
  keys.press_text("rs");
  keys.press(27);
  EXPECT_EQ(msg::app_logger(with), ConsoleResult::reprogram);
  EXPECT_EQ(logged(), (Lines{"..boot", "app line", "VAP"}));
  // Each key says what it does and how it went, around the unit's lines.
  EXPECT_EQ(out.text(),
            "Restarting the unit through its bootloader...\n..boot\n"
            "The unit's bootloader could not be entered; the application goes on.\n"
            "Waiting up to 10 s for the application's announcement...\napp line\n"
            "No announcement came; nothing was sent.\nVAP\n");
  EXPECT_FALSE(sink);  // given back after each exchange
}

TEST_F(ConsoleTest, WhatWaitedBeforeTheStartIsDroppedAndSaidInTheLog) {
  port.read_limit = 0.001;
  port.push("stale line\r\n...");
  keys.press(27);
  EXPECT_EQ(msg::app_logger(io(), {.drop_waiting = true}), ConsoleResult::reprogram);
  EXPECT_EQ(logged(), (Lines{"(dropped 15 characters that waited in the port before the console started)"}));
  EXPECT_EQ(out.text(), "");
}

// Space freezes the screen, not the console: each line is logged at once
// with the moment it came, and shown with that same stamp at the next key.
// Beyond the screen's limit the oldest held lines give way, and the screen
// says so; the log keeps them.
TEST_F(ConsoleTest, AFrozenScreenHoldsLinesThatAreLoggedAndStampedAsTheyCome) {
  const std::string s10 = "240131-14:05:10.123 line 10\n", s11 = "240131-14:05:11.123 line 11\n",
                    s12 = "240131-14:05:12.123 line 12\n";
  const struct {
    std::size_t limit;
    std::string shown;
  } cases[] = {
      {std::size_t{1} << 20, s10 + s11 + s12},
      {2 * s10.size(), "240131-14:05:13.123 (1 line that came during the freeze is not shown; the log has it)\n" + s11 + s12},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.limit);
    fs::remove_all(dir / "logs");
    out.clear();
    auto set_second = [this](int second) {
      std::lock_guard lock(clock_mutex);
      today.second = second;
    };
    set_second(9);
    keys.press(' ');
    msg::ConsoleIo console = io();
    console.held_limit = c.limit;
    auto run = std::async(std::launch::async, [&] { return msg::app_logger(console, {.screen = {.timestamps = true}}); });
    ASSERT_TRUE(eventually([&] { return !keys.kbhit(); }));  // frozen before the first line
    for (int second : {10, 11, 12}) {
      set_second(second);
      port.push("line " + std::to_string(second) + "\r\n");
      ASSERT_TRUE(eventually([&] { return log_lines().size() == static_cast<std::size_t>(second - 7); }));
    }
    EXPECT_EQ(out.text(), "");
    set_second(13);
    keys.press('z');  // ends the freeze and does nothing else
    ASSERT_TRUE(shown("line 12\n"));
    keys.press(27);
    EXPECT_EQ(run.get(), ConsoleResult::reprogram);
    EXPECT_EQ(out.text(), c.shown);
    std::ifstream f(msg::get_log_filename(today, {}, (dir / "logs").string()));
    std::vector<std::string> stamped;
    for (std::string line; std::getline(f, line);) stamped.push_back(line);
    ASSERT_EQ(stamped.size(), 5u);
    EXPECT_EQ(stamped[2] + "\n", s10);
    EXPECT_EQ(stamped[3] + "\n", s11);
    EXPECT_EQ(stamped[4] + "\n", s12);
  }
}

// Another program claims the converter while the console runs (velmor-dev
// program from a second terminal): what comes while it holds the converter
// is neither shown nor logged, and once it gives the converter back the
// console sets the application's speed again and goes on.
TEST_F(ConsoleTest, AnotherProgramsTrafficIsHiddenUntilItGivesTheConverterBack) {
  std::mutex holder_mutex;
  std::optional<std::string> holder;
  auto hold = [&](std::optional<std::string> h) {
    std::lock_guard lock(holder_mutex);
    holder = std::move(h);
  };
  msg::ConsoleIo console = io();
  console.held_elsewhere = [&] {
    std::lock_guard lock(holder_mutex);
    return holder;
  };
  auto run = std::async(std::launch::async, [&] { return msg::app_logger(console, {.baudrate = 115200}); });
  port.push("mine\r\n");
  ASSERT_TRUE(shown("mine\n"));
  ASSERT_TRUE(waits_after(std::string("mine\r\n").size()));  // the line end read too
  hold("(9, 9, 9, 9)");
  ASSERT_TRUE(shown("its traffic is not shown or logged until it is done.\n"));
  const std::string theirs = "\x0f\x02\x10\x02~VBL>garbled\x03\r\n";
  port.push(theirs);
  ASSERT_TRUE(waits_after(std::string("mine\r\n").size() + theirs.size()));  // the console has read it all
  hold(std::nullopt);
  ASSERT_TRUE(shown("The other program is done; the unit's output again at 115200 baud.\n"));
  port.push("again\r\n");
  ASSERT_TRUE(shown("again\n"));
  keys.press(27);
  EXPECT_EQ(run.get(), ConsoleResult::reprogram);
  EXPECT_EQ(out.text(),
            "mine\nAnother program is using the unit; its traffic is not shown or logged until it is done.\n"
            "The other program is done; the unit's output again at 115200 baud.\nagain\n");
  EXPECT_EQ(logged(), (Lines{"mine", "=== another program claimed the converter (9, 9, 9, 9); its traffic is not logged",
                             "=== the other program gave the converter back; " + std::to_string(theirs.size()) +
                                 " characters of its traffic not logged",
                             "again"}));
  EXPECT_EQ(port.speeds, (std::vector<int>{115200, 115200}));
}

TEST_F(ConsoleTest, FireAlarmMarkerGoesToTheSignalInfoLogAndLeavesTheLineWhole) {
  auto run = start();
  port.push("abc");
  ASSERT_TRUE(waits_after(3));  // the console has read "abc" and waits for more
  keys.press('b');
  ASSERT_TRUE(shown("Fire alarm"));
  port.push("def\r\n");
  ASSERT_TRUE(shown("abcdef\n"));
  keys.press(27);
  EXPECT_EQ(run.get(), ConsoleResult::reprogram);
  EXPECT_EQ(out.text(), "\n*** Fire alarm about to be started ****\nabcdef\n");
  EXPECT_EQ(logged(), Lines{"abcdef"});
  EXPECT_EQ(logged(msg::SIGNAL_INFO), Lines{" MICDATA: Fire alarm about to be started."});
}

TEST_F(ConsoleTest, DayChangeGoesOnInNewFilesWithoutBanner) {
  auto run = start({.log_to_file = Lines{"CSQ", "two"}});
  port.push("day one CSQ\r\n");
  ASSERT_TRUE(shown("day one"));
  ASSERT_TRUE(waits_after(std::string("day one CSQ\r\n").size()));  // and has logged it
  set_date(2, 1);
  port.push("day two CSQ\r\n");
  ASSERT_TRUE(shown("day two"));
  keys.press(27);
  EXPECT_EQ(run.get(), ConsoleResult::reprogram);
  EXPECT_EQ(logged(), Lines{"day one CSQ"});
  EXPECT_EQ(logged(msg::SIGNAL_INFO), Lines{"day one CSQ"});
  EXPECT_EQ(log_lines({}, 2, 1), Lines{"day two CSQ"});
  // Written for "two" only: the CSQ count goes on across midnight.
  EXPECT_EQ(log_lines(msg::SIGNAL_INFO, 2, 1), Lines{"day two CSQ"});
}

TEST_F(ConsoleTest, LogFilesThatCannotBeOpenedAreReportedOncePerFile) {
  std::ofstream(dir / "logs") << "a file where the folder should be";
  run_over("one\r\ntwo\r\nthree CSQ\r\n", {.log_to_file = Lines{"CSQ"}});
  std::string text = out.text();
  auto count = [&](std::string_view needle) {
    int n = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count("Cannot create the log folder"), 1);
  EXPECT_EQ(count("Cannot open"), 2);
  EXPECT_EQ(count("-7051-log.txt"), 1);
  EXPECT_EQ(count("-7051-log-signal-info.txt"), 1);
  EXPECT_TRUE(out.contains("one\ntwo\nthree CSQ\n"));
}

TEST_F(ConsoleTest, CtrlCEndsTheConsoleAndTheRelay) {
  for (bool in_relay : {false, true}) {
    ctrl_c = util::StopToken();
    out.clear();
    if (in_relay) {
      keys.press(0);
      keys.press(62);
    }
    auto run = start();
    if (in_relay) {
      ASSERT_TRUE(shown("F5 - send some test AT commands"));
    }
    ctrl_c.request(util::StopReason::of_signal(SIGINT));
    EXPECT_EQ(run.get(), ConsoleResult::interrupted);
    // Ctrl-C in the relay ends the relay in the unit first.
    EXPECT_EQ(port.written(), in_relay ? "^)^^^" : "");
  }
  msg::finish_console(ConsoleResult::interrupted, port);
  EXPECT_TRUE(out.contains("\nCtrl-C\n"));
}

// The watched file

// The watch's time, moved on by the test alone. It counts the console's looks
// at it, so that a test can tell that the console has looked at the file
// again since it changed something.
class WatchClock : public util::Clock {
 public:
  double now() override {
    std::unique_lock lock(mutex_);
    ++reads_;
    if (hold_) {
      held_ = true;
      changed_.notify_all();
      changed_.wait(lock, [&] { return !hold_; });
      held_ = false;
    }
    changed_.notify_all();
    return t_;
  }
  bool sleep(double s) override {
    advance(s);
    return true;
  }
  void advance(double s) {
    std::lock_guard lock(mutex_);
    t_ += s;
  }
  // Two reads: at least one whole look began after the call.
  bool looked() {
    std::unique_lock lock(mutex_);
    const long target = reads_ + 2;
    return changed_.wait_for(lock, std::chrono::seconds(5), [&] { return reads_ >= target; });
  }
  // Runs `change` while the console stands at the start of a look at the
  // file, so that the console never has it open then: Windows refuses to
  // replace or remove a file that another program is reading.
  bool between_looks(const std::function<void()>& change) {
    std::unique_lock lock(mutex_);
    hold_ = true;
    const bool held = changed_.wait_for(lock, std::chrono::seconds(5), [&] { return held_; });
    if (held) change();
    hold_ = false;
    changed_.notify_all();
    return held;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  double t_ = 0;
  long reads_ = 0;
  bool hold_ = false;
  bool held_ = false;
};

class WatchTest : public ConsoleTest {
 protected:
  void SetUp() override {
    ConsoleTest::SetUp();
    hex = (dir / "app.hex").string();
    watch_interval = 0;  // every round of the console's loop looks at the file
    settle_clock = clock;
  }
  // Saves as editors and builds do: a new file renamed over the old one.
  void save(std::string_view content) {
    std::ofstream(hex + ".tmp", std::ios::binary) << content;
    fs::rename(hex + ".tmp", hex);
  }
  // The same while the console runs and looks at the file.
  bool save_while_watched(std::string_view content, const std::function<void()>& then = [] {}) {
    return clock->between_looks([&] {
      save(content);
      then();
    });
  }
  // A whole HEX file; each fill gives another version.
  static std::string build(std::uint8_t fill) {
    image::ImageDict app;
    app.store(0x600, image::Row(16, fill));
    return intelhex::write_intelhex(app);
  }
  // The console has looked at the file again and not asked for a pass.
  bool still_running(Running& run) {
    return clock->looked() && run.wait_for(std::chrono::milliseconds(0)) == std::future_status::timeout;
  }
  bool reprograms(Running& run) {
    return run.wait_for(std::chrono::seconds(5)) == std::future_status::ready && run.get() == ConsoleResult::reprogram;
  }
  std::string hex;
  std::shared_ptr<WatchClock> clock = std::make_shared<WatchClock>();
};

TEST_F(WatchTest, AChangeIsNoticedWhileTheUnitIsSilent) {
  save(build(1));
  auto run = start({.filename = hex});
  ASSERT_TRUE(still_running(run));
  ASSERT_TRUE(save_while_watched(build(2)));
  ASSERT_TRUE(reprograms(run));  // not a character came from the unit
  EXPECT_TRUE(out.contains("\n\n Master has changed. Reprogram.....\n\n\n"));
  EXPECT_TRUE(logged().empty());
}

TEST_F(WatchTest, ASaveWithinTheFileTimesResolutionThatKeepsTheSizeIsAChange) {
  // As on a file system or C++ library that keeps whole seconds: the new
  // build has the old one's size and modification time.
  save(build(1));
  const auto mtime = fs::last_write_time(hex);
  auto run = start({.filename = hex});
  ASSERT_TRUE(still_running(run));
  ASSERT_TRUE(save_while_watched(build(2), [&] { fs::last_write_time(hex, mtime); }));
  ASSERT_TRUE(reprograms(run));
}

TEST_F(WatchTest, AFileWithoutItsEndOfFileRecordIsWaitedForUntilItIsWhole) {
  save(build(1));
  auto run = start({.filename = hex});
  ASSERT_TRUE(still_running(run));
  const std::string next = build(2);
  const std::string cut = next.substr(0, next.size() - 12);  // all but ":00000001FF\n"
  ASSERT_TRUE(save_while_watched(cut));
  ASSERT_TRUE(shown("has no end-of-file record yet; waiting for it to be complete..."));
  // Held still beyond every settling limit, it is still not taken.
  clock->advance(60);
  ASSERT_TRUE(still_running(run));
  ASSERT_TRUE(clock->between_looks([&] { std::ofstream(hex, std::ios::app | std::ios::binary) << next.substr(cut.size()); }));
  ASSERT_TRUE(reprograms(run));
  auto first = out.text().find("waiting for it to be complete");
  EXPECT_EQ(out.text().find("waiting for it to be complete", first + 1), std::string::npos) << "said once";
}

TEST_F(WatchTest, AWholeButBrokenFileIsTakenOnceItHasSettled) {
  save(build(1));
  auto run = start({.filename = hex});
  ASSERT_TRUE(still_running(run));
  ASSERT_TRUE(save_while_watched(":020600001234B0\n:00000001FF\n"));  // a checksum error: the pass says so
  ASSERT_TRUE(still_running(run));
  clock->advance(settle_time);
  ASSERT_TRUE(reprograms(run));
}

TEST_F(WatchTest, AFileThatComesBackIsAChange) {
  for (const bool there_at_start : {false, true}) {
    SCOPED_TRACE(there_at_start);
    out.clear();
    if (there_at_start) save(build(1));
    auto run = start({.filename = hex});
    if (there_at_start) {
      ASSERT_TRUE(still_running(run));
      ASSERT_TRUE(clock->between_looks([&] { fs::remove(hex); }));  // a build that deletes its output first
    }
    ASSERT_TRUE(shown("Cannot see " + hex + "; programming it once it is there."));
    ASSERT_TRUE(still_running(run));
    ASSERT_TRUE(save_while_watched(build(1)));  // the same build again is a change as well
    ASSERT_TRUE(reprograms(run));
    fs::remove(hex);
  }
}

// After a pass the watch starts from the version the pass programmed, not
// from the file as it is when the console starts again.
TEST_F(WatchTest, TheWatchStartsFromTheVersionThePassProgrammed) {
  save(build(1));
  const msg::FileVersion programmed = msg::take_snapshot(hex).version();
  struct Case {
    const char* name;
    std::function<void()> meanwhile;
    msg::FileVersion from;
    bool reprogram;
  };
  msg::FileVersion other_content = programmed;
  *other_content.hash ^= 1;  // the same time and size: a save within the time resolution
  const Case cases[] = {
      {"unchanged", [] {}, programmed, false},
      {"saved_during_the_pass", [this] { save(build(2)); }, programmed, true},
      {"same_signature_other_content", [] {}, other_content, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    out.clear();
    save(build(1));
    msg::FileVersion from = c.from;
    from.signature = msg::file_signature(hex);
    c.meanwhile();
    auto run = start({.filename = hex, .watch_from = msg::WatchStart{from, true}});
    if (c.reprogram) {
      ASSERT_TRUE(reprograms(run));
      EXPECT_TRUE(out.contains(hex + " changed during the pass"));
    } else {
      ASSERT_TRUE(still_running(run));
      keys.press(27);
      ASSERT_TRUE(reprograms(run));
      EXPECT_FALSE(out.contains("Master has changed"));
    }
  }
}

}  // namespace
}  // namespace console_test
