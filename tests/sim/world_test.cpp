// The commands of the world around the unit, and the reader of their lines.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "sim/world.h"
#include "tests/sim/raw_host.h"

namespace {

// Drives a simulated unit through text commands and checks the answer, the unit's state and what a
// connected host receives. An empty answer means that the command was carried out or the line was
// blank; otherwise one line says what was wrong. The later tests feed a LineReader from a pipe and
// collect its lines and notes through callbacks. The command tests start from the configuration
// built here, with an application already running, which the say command needs.
sim::UnitConfig running() {
  sim::UnitConfig cfg;
  cfg.running = true;
  cfg.debug_period = 0;
  cfg.flash_in = image::ImageDict{{0x600, {0xEF, 0x10, 0xF0, 0x03}}};
  return cfg;
}

TEST(SimWorld, AnswersBadAndImpossibleCommandsInOneLine) {
  sim::Unit unit(running());
  struct Case {
    const char* line;
    bool on_pty;
    const char* answer;  // a part of it; empty: no answer
  } cases[] = {
      {"", false, ""},
      {"   ", false, ""},
      {"reboot", false, "unknown command 'reboot'; commands: unplug, plug, power-cycle, say TEXT, flood N, continue"},
      {"unplug now", false, "unknown command 'unplug now'"},
      {"flood", false, "flood: N must be a whole number from 1 to 10000000, got ''"},
      {"flood 0", false, "got '0'"},
      {"flood -3", false, "got '-3'"},
      {"flood 12x", false, "got '12x'"},
      {"flood 10000001", false, "got '10000001'"},
      {"plug", false, "plug: the converter is plugged in already"},
      {"unplug", true, "unplug: the unit's UART is on a pseudo-terminal"},
      {"plug", true, "plug: the unit's UART is on a pseudo-terminal"},
      {"say hi", false, ""},
      {"continue", false, "continue: the unit is not paused"},
      {"flood 2\r", false, ""},
  };
  // All rows act on one unit, so each depends on the state left by those before it. Both unplug
  // rows are refused, which is why plug still finds the converter plugged in.
  for (const auto& c : cases) {
    std::string got = sim::run_world_command(unit, c.line, c.on_pty);
    // Searching for an empty string always succeeds, so a row expecting no answer needs an exact
    // comparison.
    if (*c.answer == '\0')
      EXPECT_EQ(got, "") << c.line;
    else
      EXPECT_NE(got.find(c.answer), std::string::npos) << c.line << " -> " << got;
    EXPECT_EQ(got.find('\n'), std::string::npos);
  }
  EXPECT_TRUE(unit.plugged());
}

TEST(SimWorld, UnplugPlugAndPowerCycle) {
  sim::Unit unit(running());
  EXPECT_EQ(sim::run_world_command(unit, "unplug", false), "");
  EXPECT_EQ(unit.state(), sim::State::unplugged);
  EXPECT_NE(sim::run_world_command(unit, "say hello", false).find("no application is running (the unit is unplugged)"),
            std::string::npos);
  EXPECT_NE(sim::run_world_command(unit, "power-cycle", false).find("no power"), std::string::npos);
  EXPECT_NE(sim::run_world_command(unit, "unplug", false).find("unplugged already"), std::string::npos);
  EXPECT_EQ(sim::run_world_command(unit, " plug ", false), "");
  // Plugging in lands in the bootloader, although the configuration started the unit with its
  // application running.
  EXPECT_EQ(unit.state(), sim::State::bootloader);
  EXPECT_EQ(sim::run_world_command(unit, "power-cycle", false), "");
  // The command returns while the power is still off; the unit comes back by itself, which the
  // next line waits for.
  EXPECT_EQ(unit.state(), sim::State::off);
  EXPECT_TRUE(unit.wait_for_state(sim::State::bootloader, 1.0));
  // One power-up each for the start, the plug and the power-cycle.
  EXPECT_EQ(unit.counters().power_ups, 3u);
}

TEST(SimWorld, SayKeepsItsTextAsTyped) {
  sim::Unit unit(running());
  auto host = simtest::open_host(unit);
  host.cookie({1, 2, 3, 4});
  host.set_speed(115200);
  host.drain(0.05);
  // Discards what arrived earlier, so that only the said text is compared.
  host.text.clear();
  EXPECT_EQ(sim::run_world_command(unit, "say   two  blanks\r", false), "");
  EXPECT_EQ(sim::run_world_command(unit, "say", false), "");
  // One blank after say is the separator, so two of the three remain. The typed carriage return is
  // dropped and each text ends in \r\n, which is all that a bare say sends.
  EXPECT_TRUE(host.wait_text("  two  blanks\r\n\r\n", 1.0)) << host.text;
}

// Both callbacks capture this object, so it must outlive the reader they are given to. The mutex
// guards the vectors while the reader may still be calling.
struct Lines {
  std::mutex m;
  std::condition_variable added;
  std::vector<std::string> lines, notes;
  auto line_fn() {
    return [this](const std::string& s) {
      {
        std::lock_guard l(m);
        lines.push_back(s);
      }
      added.notify_all();
    };
  }
  // Until `n` lines have come (at most `limit` seconds).
  bool await(std::size_t n, double limit = 10.0) {
    std::unique_lock l(m);
    // The count is tested under the lock before any waiting, so lines that came before the call
    // are not missed.
    return added.wait_for(l, std::chrono::duration<double>(limit), [&] { return lines.size() >= n; });
  }
  auto note_fn() {
    return [this](const std::string& s) {
      std::lock_guard l(m);
      notes.push_back(s);
    };
  }
};

TEST(SimWorld, ReaderSplitsLinesDropsOverlongOnesAndStopsAtTheEnd) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  Lines got;
  {
    sim::LineReader reader(p[0], got.line_fn(), got.note_fn());
    // One character over the limit makes the third line overlong. The text after the final newline
    // has no newline of its own and is delivered once the write end is closed.
    std::string input = "plug\nsay a\r\n" + std::string(sim::LineReader::MAX_LINE + 1, 'x') + "\n\nlast";
    ASSERT_EQ(::write(p[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
    ::close(p[1]);
    got.await(4);
  }
  // Read without the lock, since the reader has been destroyed by now. The overlong line leaves a
  // note instead of an entry, while the empty line is kept.
  EXPECT_EQ(got.lines, (std::vector<std::string>{"plug", "say a\r", "", "last"}));
  ASSERT_EQ(got.notes.size(), 1u);
  EXPECT_NE(got.notes[0].find("more than 4096 characters"), std::string::npos);
  ::close(p[0]);
}

TEST(SimWorld, ReaderEndsPromptlyWhileItsInputStaysOpen) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  Lines got;
  // A reader that waited for its input to end would never come back from
  // its destructor here: the input stays open and silent.
  { sim::LineReader reader(p[0], got.line_fn(), got.note_fn()); }
  EXPECT_TRUE(got.lines.empty());
  EXPECT_TRUE(got.notes.empty());
  ::close(p[0]);
  ::close(p[1]);
}

}  // namespace
