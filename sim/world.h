#pragma once
// The world around the simulated unit, typed one command a line on
// velmor-unit-sim's standard input, so that a person or a test can plug and
// unplug it, cycle its power and make its application talk:
//   unplug, plug, power-cycle, say TEXT, flood N, continue (after --pause-at),
//   poke-flash ADDR VALUE (a flash byte changes behind the host's back).
//
// Threading: run_world_command may be called from any thread. A LineReader
// calls its callbacks on its own thread, one at a time; make and destroy it
// on its owner's thread.

#include <functional>
#include <string>
#include <string_view>
#include <thread>

#include "sim/unit.h"

namespace sim {

inline constexpr long MAX_FLOOD = 10'000'000;

// Runs one command line against the unit. Returns the one-line answer to
// show, or empty text when the unit's own log tells what happened. `on_pty`:
// the UART is served on a pseudo-terminal, which cannot be unplugged. Any thread.
std::string run_world_command(Unit& unit, std::string_view line, bool on_pty);

// Reads lines from a file descriptor on a thread of its own and hands each,
// without its line end, to `on_line`; `on_note` gets the reader's own
// remarks (a line too long, a read error). End of input ends the reading and
// nothing else. The callbacks run on the reader's thread; the destructor
// stops it. The thread waits in poll(), never spinning.
class LineReader {
 public:
  static constexpr std::size_t MAX_LINE = 4096;

  LineReader(int fd, std::function<void(const std::string&)> on_line, std::function<void(const std::string&)> on_note);
  ~LineReader();
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;

 private:
  void run();

  int fd_;
  int wake_[2] = {-1, -1};
  std::function<void(const std::string&)> on_line_, on_note_;
  std::thread thread_;
};

}  // namespace sim
