// velmor-bench-pass [PASSES]: the time of one whole programming pass of the
// built-in image against the simulated unit at 250,000 baud, as a ratio to
// its lower bound, and the host's CPU time per pass.
//
// Lower bound of a pass: every byte sent and received crossing the UART at
// 25,000 bytes/s (request and reply take turns, so their times add up), the
// unit's own erase and write time per 64-byte block, and the fixed waits the
// sequence prescribes (the 0.1 s read of the bootloader's answer to the
// unlock, the 1 s pause before the application is started).
//
// The unit runs in its own process (velmor-unit-sim on a local socket), so
// getrusage of this process counts the host alone: the pass's thread and the
// converter port's reader thread.

#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "bootloader/commands.h"
#include "bootloader/msg.h"
#include "firmware/prog.h"
#include "util/clock.h"
#include "util/trace.h"
#include "bench/unit_process.h"

namespace {

constexpr double UART_BYTES_PER_S = 25000.0;  // 250,000 baud, 10 bit times a byte
constexpr double BLOCK_ERASE_TIME = 0.002;    // what the simulated unit is told
constexpr double BLOCK_WRITE_TIME = 0.002;
constexpr double UNLOCK_ANSWER_READ = 0.1;
constexpr double PAUSE_BEFORE_RUN = 1.0;

using commands::Phase;
constexpr std::array PHASES = {Phase::entering_bootloader, Phase::erasing, Phase::writing, Phase::verifying,
                               Phase::starting};

struct Tally {
  double started = 0;
  std::uint64_t bytes_out = 0, bytes_in = 0;
  std::uint64_t erase_blocks = 0, write_blocks = 0;
  std::uint64_t requests = 0;
};

struct Pass {
  std::array<Tally, PHASES.size()> phases{};
  int current = -1;  // no phase counted yet
  double connected = 0, ended = 0, cpu = 0;
  bool ok = false;

  Tally* tally() { return current < 0 ? nullptr : &phases[current]; }
};

Pass* running = nullptr;

// The bootloader request inside a frame: opcode and, for erase and write,
// the block count (payload byte 5).
void count_request(const std::string& text, Tally& t) {
  if (text.empty() || static_cast<std::uint8_t>(text[0]) != msg::STX) return;
  std::vector<std::uint8_t> body;
  bool escaped = false;
  for (std::size_t i = 1; i < text.size() && body.size() < 6; ++i) {
    auto b = static_cast<std::uint8_t>(text[i]);
    if (!escaped && b == msg::DLE) {
      escaped = true;
      continue;
    }
    escaped = false;
    body.push_back(b);
  }
  ++t.requests;
  if (body.size() < 6) return;
  if (body[0] == commands::OP_ERASE_FLASH) t.erase_blocks += body[5];
  if (body[0] == commands::OP_WRITE_FLASH) t.write_blocks += body[5];
}

// Counts what crosses the port on its way to and from the unit.
class CountingPort : public communication::Port {
 public:
  explicit CountingPort(std::shared_ptr<communication::Port> inner) : inner_(std::move(inner)) {}
  bool isconnected() override { return inner_->isconnected(); }
  bool get_version() override { return inner_->get_version(); }
  void set_baudrate(int b) override { inner_->set_baudrate(b); }
  void set_baudrate_now(int b) override { inner_->set_baudrate_now(b); }
  bool write(std::string_view text) override {
    if (auto* t = running->tally()) {
      t->bytes_out += text.size();
      count_request(std::string(text), *t);
    }
    return inner_->write(text);
  }
  std::string read(std::size_t length, double timeout) override { return counted(inner_->read(length, timeout)); }
  std::string read_some(std::size_t length, double timeout) override {
    return counted(inner_->read_some(length, timeout));
  }
  std::size_t max_read_chunk() const override { return inner_->max_read_chunk(); }
  void release() override { inner_->release(); }
  void close() override { inner_->close(); }

 private:
  std::string counted(std::string got) {
    if (auto* t = running->tally()) t->bytes_in += got.size();
    return got;
  }

  std::shared_ptr<communication::Port> inner_;
};

pid_t start_unit(const std::string& socket, const std::vector<std::string>& faults) {
  std::vector<std::string> args{"--socket", socket, "--erase-time", fmt::format("{}", BLOCK_ERASE_TIME),
                                "--write-time", fmt::format("{}", BLOCK_WRITE_TIME)};
  args.insert(args.end(), faults.begin(), faults.end());
  return bench::start_unit(VELMOR_UNIT_SIM, args);
}

double lower_bound(const Tally& t, Phase phase) {
  double bound = (t.bytes_out + t.bytes_in) / UART_BYTES_PER_S + t.erase_blocks * BLOCK_ERASE_TIME +
                 t.write_blocks * BLOCK_WRITE_TIME;
  if (phase == Phase::entering_bootloader) bound += UNLOCK_ANSWER_READ;
  if (phase == Phase::starting) bound += PAUSE_BEFORE_RUN;
  return bound;
}

Pass run_pass(const std::string& socket, const std::vector<std::string>& faults = {}) {
  Pass pass;
  running = &pass;
  msg::Link link;
  link.trace = trace::Tracer([](std::string_view) {});  // the developer trace is not what is measured
  link.events.on<commands::PhaseEntered>([&pass, &link](const commands::PhaseEntered& entered) {
    const Phase phase = entered.phase;
    const double now = util::now();
    if (phase == Phase::connected) {
      // The port exists now: count everything it carries from here on.
      link.comport = std::make_shared<CountingPort>(link.comport);
      pass.connected = now;
      return;
    }
    auto at = std::find(PHASES.begin(), PHASES.end(), phase);
    if (at == PHASES.end()) return;
    pass.current = static_cast<int>(at - PHASES.begin());
    pass.phases[pass.current].started = now;
  });

  const pid_t unit = start_unit(socket, faults);
  if (unit < 0) {
    fmt::print(stderr, "velmor-bench-pass: could not start {}\n", VELMOR_UNIT_SIM);
    std::exit(1);
  }
  const double cpu = bench::cpu_seconds();
  pass.ok = commands::program_unit(link, prog::prog()).ok();
  pass.ended = util::now();
  pass.cpu = bench::cpu_seconds() - cpu;
  bench::stop_unit(unit);
  running = nullptr;
  return pass;
}

}  // namespace

int main(int argc, char** argv) {
  const int passes = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  const std::string socket = fmt::format("/tmp/velmor-bench-pass-{}.sock", getpid());
  setenv("VELMOR_SIMULATOR", socket.c_str(), 1);
  trace::set_sink([](std::string_view) {});  // nor the port's own lines

  const auto laid = commands::lay_image(prog::prog());
  fmt::print("built-in image: model {}, {} bytes; UART 250,000 baud = {:.0f} bytes/s\n", prog::hw,
             laid.mem.appsize, UART_BYTES_PER_S);

  std::vector<double> ratios, cpus;
  for (int i = 1; i <= passes; ++i) {
    Pass pass = run_pass(socket);
    if (!pass.ok) {
      fmt::print("pass {}: FAILED\n", i);
      return 1;
    }
    const double elapsed = pass.ended - pass.connected;
    double bound = 0;
    fmt::print("\npass {}\n  {:<25} {:>8} {:>8} {:>7} {:>9} {:>9} {:>8}\n", i, "stage", "elapsed", "bound",
               "ratio", "bytes out", "bytes in", "requests");
    for (std::size_t k = 0; k < PHASES.size(); ++k) {
      const auto& t = pass.phases[k];
      const double end = k + 1 < PHASES.size() ? pass.phases[k + 1].started : pass.ended;
      const double b = lower_bound(t, PHASES[k]);
      bound += b;
      fmt::print("  {:<25} {:>8.3f} {:>8.3f} {:>7.2f} {:>9} {:>9} {:>8}\n", commands::phase_name(PHASES[k]),
                 end - t.started, b, (end - t.started) / b, t.bytes_out, t.bytes_in, t.requests);
    }
    fmt::print("  {:<25} {:>8.3f} {:>8.3f} {:>7.2f}   host CPU {:.3f} s\n", "whole pass", elapsed, bound,
               elapsed / bound, pass.cpu);
    ratios.push_back(elapsed / bound);
    cpus.push_back(pass.cpu);
  }
  std::sort(ratios.begin(), ratios.end());
  std::sort(cpus.begin(), cpus.end());
  fmt::print("\n{} passes: time / lower bound median {:.2f} (min {:.2f}, max {:.2f}); host CPU per pass median {:.3f} s\n",
             passes, ratios[ratios.size() / 2], ratios.front(), ratios.back(), cpus[cpus.size() / 2]);

  // The same pass on a noisy line and on a unit that resets in the middle of
  // the read-back, each against the clean passes above in this run.
  std::vector<double> clean;
  for (int i = 0; i < passes; ++i) {
    Pass pass = run_pass(socket);
    clean.push_back(pass.ended - pass.connected);
  }
  std::sort(clean.begin(), clean.end());
  const double clean_median = clean[clean.size() / 2];
  fmt::print("\nfaults (against the clean pass's median of {:.2f} s):\n", clean_median);
  struct Scenario {
    std::string name;
    std::vector<std::string> faults;
    bool should_pass;
  };
  std::vector<Scenario> scenarios;
  for (const char* seed : {"1", "2", "3"}) {
    scenarios.push_back({fmt::format("1/1000 bytes lost, seed {}", seed), {"--drop-rate", "0.001", "--seed", seed}, true});
    scenarios.push_back(
        {fmt::format("1/1000 bytes corrupted, seed {}", seed), {"--corrupt-rate", "0.001", "--seed", seed}, true});
  }
  scenarios.push_back({"reset at the read-back", {"--reset-at", "read:2"}, false});
  for (const auto& sc : scenarios) {
    Pass pass = run_pass(socket, sc.faults);
    const double elapsed = pass.ended - pass.connected;
    const double verifying = pass.ended - pass.phases[3].started;
    fmt::print("  {:<45} {:>8} {:>7.2f} s  x{:.2f} of clean   verifying stage {:.2f} s{}\n", sc.name,
               pass.ok ? "verified" : "failed", elapsed, elapsed / clean_median, verifying,
               pass.ok == sc.should_pass ? "" : "   (UNEXPECTED)");
  }
  return 0;
}
