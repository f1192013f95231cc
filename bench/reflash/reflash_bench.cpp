// velmor-bench-reflash [ROUNDS]: the fast pass against the whole pass on the
// simulated unit at its default timings, with firmware/prog.hex already in
// its flash and a copy of it to program: unchanged, one byte changed in the
// middle, the last chunk changed, and one byte in every tenth chunk. Each
// change is programmed once with the whole pass and once with the fast pass,
// back to back on fresh units, so that a busy machine weighs on both; the
// ratios fast / full of wall time (from the converter's claim to the end of
// the pass) and of the host's CPU time are printed for each round (default 1).
//
// A second table, in the same run: the fast pass that knows what the last
// verified pass left in the unit's flash (development mode, the unchanged
// chunks confirmed by the unit's CRC) against the one that does not (they
// are read back). Each is the second of two passes on a fresh unit, the
// first programming the original; only the second is timed, from the start
// of the pass (its entry included) to its end.
//
// The unit runs in its own process (velmor-unit-sim on a local socket), so
// getrusage of this process counts the host alone.

#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "bootloader/commands.h"
#include "bootloader/msg.h"
#include "image/intelhex.h"
#include "util/clock.h"
#include "util/trace.h"
#include "bench/image_change.h"
#include "bench/unit_process.h"

namespace {

namespace fs = std::filesystem;

pid_t start_unit(const std::string& socket, const std::string& flash_in) {
  return bench::start_unit(VELMOR_UNIT_SIM, {"--socket", socket, "--flash-in", flash_in});
}

struct Measure {
  double seconds = 0, cpu = 0;
  std::size_t chunks_written = 0;
  bool ok = false;
};

Measure run_pass(const std::string& socket, const std::string& flash_in, const std::string& file, bool fast) {
  Measure m;
  msg::Link link;
  link.trace = trace::Tracer([](std::string_view) {});
  double connected = 0;
  link.events.on<commands::PhaseEntered>([&connected](const commands::PhaseEntered& e) {
    if (e.phase == commands::Phase::connected) connected = util::now();
  });
  const pid_t unit = start_unit(socket, flash_in);
  if (unit < 0) {
    fmt::print(stderr, "velmor-bench-reflash: could not start {}\n", VELMOR_UNIT_SIM);
    std::exit(1);
  }
  commands::ProgramOptions options;
  options.fast = fast;
  const double cpu = bench::cpu_seconds();
  m.ok = commands::program_unit(link, file, options).ok();
  m.seconds = util::now() - connected;
  m.cpu = bench::cpu_seconds() - cpu;
  m.chunks_written = link.pass.chunks_written;
  bench::stop_unit(unit);
  return m;
}

// Programs the original and then `file` on a fresh unit, two fast passes on
// one claim; with `known` the second is told what the first verified.
Measure second_pass(const std::string& socket, const std::string& original, const std::string& file, bool known) {
  Measure m;
  msg::Link link;
  link.trace = trace::Tracer([](std::string_view) {});
  // The first pass leaves the application running at the simulated unit's
  // default speed: the second one's entry asks it to restart at that speed.
  link.application_baudrate = 115200;
  const pid_t unit = start_unit(socket, original);
  if (unit < 0 || !msg::open(link, {})) {
    fmt::print(stderr, "velmor-bench-reflash: could not start {}\n", VELMOR_UNIT_SIM);
    std::exit(1);
  }
  std::optional<commands::KnownFlash> verified;
  if (commands::flash_program(link, original, true, &verified).ok()) {
    if (!known) verified.reset();
    const double started = util::now();
    const double cpu = bench::cpu_seconds();
    m.ok = commands::flash_program(link, file, true, &verified).ok();
    m.seconds = util::now() - started;
    m.cpu = bench::cpu_seconds() - cpu;
    m.chunks_written = link.pass.chunks_written;
    m.ok = m.ok && link.pass.compare == (known ? commands::Compare::crc : commands::Compare::read);
  }
  msg::release(link);
  msg::close(link);
  bench::stop_unit(unit);
  return m;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 1;
  const fs::path dir = fs::temp_directory_path() / fmt::format("velmor-bench-reflash-{}", getpid());
  fs::create_directories(dir);
  const std::string socket = (dir / "unit.sock").string();
  setenv("VELMOR_SIMULATOR", socket.c_str(), 1);
  trace::set_sink([](std::string_view) {});

  const auto app = intelhex::read_intelhex(VELMOR_HEX, image::APP_START, image::APP_END);
  if (!app) {
    fmt::print(stderr, "velmor-bench-reflash: cannot read {}\n", VELMOR_HEX);
    return 1;
  }
  const auto laid = commands::lay_image(*app);
  const std::uint32_t end = laid.end;
  const std::uint32_t chunks = (end - image::APP_START + commands::BL_WRITE_SIZE - 1) / commands::BL_WRITE_SIZE;
  fmt::print("{}: {} bytes, {} chunks of {} bytes; simulated unit at its default timings\n", VELMOR_HEX,
             end - image::APP_START, chunks, commands::BL_WRITE_SIZE);

  struct Change {
    const char* name;
    std::vector<std::uint32_t> bytes;
  };
  std::vector<Change> changes = {{"nothing changed", {}},
                                 {"one byte in the middle", {image::APP_START + (end - image::APP_START) / 2}},
                                 {"the last chunk", {end - 1}},
                                 {"10 % of the chunks", {}}};
  for (std::uint32_t c = 5; c < chunks; c += 10)
    changes.back().bytes.push_back(image::APP_START + c * commands::BL_WRITE_SIZE + 300);

  const std::string original = (dir / "prog.hex").string();
  std::ofstream(original, std::ios::binary) << intelhex::write_intelhex(*app);

  bool all_ok = true;
  for (int round = 1; round <= rounds; ++round) {
    fmt::print("\nround {}\n  {:<24} {:>9} {:>9} {:>7} {:>10} {:>10} {:>7} {:>8}\n", round, "copy", "full s", "fast s",
               "ratio", "full CPU s", "fast CPU s", "ratio", "written");
    for (const auto& change : changes) {
      image::ImageDict copy = *app;
      for (std::uint32_t a : change.bytes) bench::change_byte(copy, a);
      const std::string file = (dir / "copy.hex").string();
      std::ofstream(file, std::ios::binary | std::ios::trunc) << intelhex::write_intelhex(copy);
      const Measure full = run_pass(socket, original, file, false);
      const Measure fast = run_pass(socket, original, file, true);
      all_ok = all_ok && full.ok && fast.ok;
      fmt::print("  {:<24} {:>9.2f} {:>9.2f} {:>7.2f} {:>10.3f} {:>10.3f} {:>7.2f} {:>4} {:>3}{}\n", change.name,
                 full.seconds, fast.seconds, fast.seconds / full.seconds, full.cpu, fast.cpu, fast.cpu / full.cpu,
                 fast.chunks_written, full.chunks_written, full.ok && fast.ok ? "" : "  FAILED");
    }
    fmt::print("\n  second fast pass        {:>9} {:>9} {:>7} {:>10} {:>10} {:>7} {:>8}\n", "read s", "crc s", "ratio",
               "read CPU s", "crc CPU s", "ratio", "written");
    for (const auto& change : changes) {
      image::ImageDict copy = *app;
      for (std::uint32_t a : change.bytes) bench::change_byte(copy, a);
      const std::string file = (dir / "copy.hex").string();
      std::ofstream(file, std::ios::binary | std::ios::trunc) << intelhex::write_intelhex(copy);
      const Measure read = second_pass(socket, original, file, false);
      const Measure crc = second_pass(socket, original, file, true);
      all_ok = all_ok && read.ok && crc.ok;
      fmt::print("  {:<24} {:>9.2f} {:>9.2f} {:>7.2f} {:>10.3f} {:>10.3f} {:>7.2f} {:>4} {:>3}{}\n", change.name,
                 read.seconds, crc.seconds, crc.seconds / read.seconds, read.cpu, crc.cpu, crc.cpu / read.cpu,
                 crc.chunks_written, read.chunks_written, read.ok && crc.ok ? "" : "  FAILED");
    }
  }
  fs::remove_all(dir);
  return all_ok ? 0 : 1;
}
