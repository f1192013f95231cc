// The log console against velmor-unit-sim over its socket, as a developer
// runs it: the unit's application prints without pause at 115,200 baud
// ("flood") for about 10 s, and is silent before and after.
//
//   bench_console_sim [flood seconds, 10 when not given]
//
// Reports, in one run: main-log lines against lines sent (and their order),
// the rate the console handled against the wire rate, the CPU share of a core
// that this process (console thread, and all threads together: the port's
// reader included) takes while flooded and while the unit is silent, and the
// time from a key to its effect. velmor-unit-sim runs in its own process, so
// its CPU is not counted.
//
// The converter keeps 512 received bytes, 44 ms of the flood: on a machine
// busy with other work run it at a higher priority (nice -n -15), or the
// simulated converter overruns while this process waits for a core, and the
// run measures the machine instead of the console.

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <fmt/format.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "bench/console/pipe_keys.h"
#include "bootloader/console.h"
#include "bootloader/link.h"
#include "bootloader/msg.h"
#include "util/clock.h"
#include "util/trace.h"

extern char** environ;

namespace {

constexpr int BAUD = 115200;
constexpr double WIRE_BYTES_PER_S = BAUD / 10.0;  // 10 bit times a byte

double cpu_of(clockid_t id) {
  timespec ts{};
  if (clock_gettime(id, &ts) != 0) return 0;
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

double thread_cpu(pthread_t thread) {
  clockid_t id;
  return pthread_getcpuclockid(thread, &id) == 0 ? cpu_of(id) : 0;
}

// The simulated unit, its standard input a pipe this bench writes commands to.
struct Simulator {
  pid_t pid = -1;
  int input = -1;

  bool start(const std::string& socket, const std::string& log) {
    int fds[2];
    if (pipe(fds) != 0) return false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[0], STDIN_FILENO);
    posix_spawn_file_actions_addclose(&actions, fds[1]);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::string baud = std::to_string(BAUD);
    const char* argv[] = {VELMOR_UNIT_SIM, "--socket", socket.c_str(), "--running", "--debug-period", "0",
                          "--app-baudrate", baud.c_str(), nullptr};
    int rc = posix_spawn(&pid, VELMOR_UNIT_SIM, &actions, nullptr, const_cast<char* const*>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[0]);
    input = fds[1];
    return rc == 0;
  }
  void command(const std::string& line) {
    std::string text = line + "\n";
    if (::write(input, text.data(), text.size()) != static_cast<ssize_t>(text.size())) std::perror("write");
  }
  ~Simulator() {
    if (input >= 0) ::close(input);
    if (pid > 0) {
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
    }
  }
};

bool wait_until(const std::function<bool()>& done, double limit) {
  for (double until = util::now() + limit; !done(); util::sleep(0.005))
    if (util::now() > until) return false;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  namespace fs = std::filesystem;
  const double flood_s = argc > 1 ? std::atof(argv[1]) : 10.0;
  const fs::path dir = fs::temp_directory_path() / ("velmor-bench-console-sim-" + std::to_string(getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  fs::current_path(dir);  // the console logs to ./velmor-logs
  const std::string socket = (dir / "unit.sock").string();

  Simulator sim;
  if (!sim.start(socket, (dir / "sim.log").string()) || !wait_until([&] { return fs::exists(socket); }, 5)) {
    std::fprintf(stderr, "velmor-unit-sim did not start\n");
    return 2;
  }
  setenv("VELMOR_SIMULATOR", socket.c_str(), 1);

  auto keys = std::make_shared<PipeKeys>();
  platform::set_console_keys(keys);
  // The console's display: count the flood's lines, note when the marker shows.
  std::atomic<long> shown{0};
  std::atomic<double> marker_shown{0};
  std::atomic<double> first_shown{0};
  trace::set_sink([&](std::string_view text) {
    if (text.find("Fire alarm") != std::string_view::npos) marker_shown = util::now();
    if (text.find("Flood line") != std::string_view::npos) {
      if (shown == 0) first_shown = util::now();
      ++shown;
    }
  });

  msg::Link link;
  link.application_baudrate = BAUD;
  if (!msg::open(link, {.give_up = msg::quit_key()})) return 2;
  msg::release(link);
  std::atomic<bool> done{false};
  std::thread console([&] {
    msg::app_logger(link, {.baudrate = BAUD});
    done = true;
  });
  const pthread_t console_thread = console.native_handle();
  util::sleep(0.5);  // banners written, speed set

  // Silent unit: CPU, and a key while nothing arrives.
  const double silence_s = 3.0;
  double cpu0 = thread_cpu(console_thread), proc0 = cpu_of(CLOCK_PROCESS_CPUTIME_ID);
  util::sleep(silence_s);
  const double cpu_silent = thread_cpu(console_thread) - cpu0;
  const double proc_silent = cpu_of(CLOCK_PROCESS_CPUTIME_ID) - proc0;
  double pressed = util::now();
  keys->press('b');
  wait_until([&] { return marker_shown > pressed; }, 2);
  const double key_silent = marker_shown - pressed;

  // Flood: as many lines as the wire carries in flood_s.
  long lines = 0;
  std::size_t bytes = 0;
  while (bytes < flood_s * WIRE_BYTES_PER_S) {
    ++lines;
    bytes += fmt::format("Flood line {} of 99999: the quick brown fox jumps over the lazy dog\r\n", lines).size();
  }
  bytes = 0;
  for (long k = 1; k <= lines; ++k)
    bytes += fmt::format("Flood line {} of {}: the quick brown fox jumps over the lazy dog\r\n", k, lines).size();
  const double wire_s = static_cast<double>(bytes) / WIRE_BYTES_PER_S;

  cpu0 = thread_cpu(console_thread);
  proc0 = cpu_of(CLOCK_PROCESS_CPUTIME_ID);
  const double start = util::now();
  sim.command(fmt::format("flood {}", lines));
  util::sleep(wire_s / 2);
  pressed = util::now();
  keys->press('b');
  wait_until([&] { return marker_shown > pressed; }, 2);
  const double key_flooded = marker_shown - pressed;
  wait_until([&] { return shown >= lines; }, wire_s + 10);
  const double end = util::now();
  const double cpu_flood = thread_cpu(console_thread) - cpu0;
  const double proc_flood = cpu_of(CLOCK_PROCESS_CPUTIME_ID) - proc0;

  pressed = util::now();
  keys->press(27);
  wait_until([&] { return done.load(); }, 2);
  const double key_esc = util::now() - pressed;
  console.join();
  msg::close(link);
  trace::set_sink({});
  platform::set_console_keys(nullptr);

  // Every line sent, in order, in the main log.
  long logged = 0, in_order = 0;
  for (const auto& entry : fs::directory_iterator(dir / "velmor-logs")) {
    if (entry.path().string().find("signal-info") != std::string::npos) continue;
    std::ifstream f(entry.path());
    for (std::string line; std::getline(f, line);) {
      auto at = line.find("Flood line ");
      if (at == std::string::npos) continue;
      ++logged;
      in_order += std::atol(line.c_str() + at + 11) == logged;
    }
  }
  fs::current_path(fs::temp_directory_path());
  fs::remove_all(dir);

  const double flood_time = end - start;
  std::printf("flood from velmor-unit-sim: %ld lines, %zu bytes; %.2f s on the wire at %d baud\n", lines, bytes,
              wire_s, BAUD);
  std::printf("all shown %.2f s after the flood began; rate handled / wire rate = %.3f\n", flood_time,
              wire_s / flood_time);
  std::printf("main log: %ld of %ld lines, %ld in order (logged / sent = %.4f)\n", logged, lines, in_order,
              static_cast<double>(in_order) / static_cast<double>(lines));
  std::printf("CPU while flooded: console thread %.4f of a core, whole process %.4f\n", cpu_flood / flood_time,
              proc_flood / flood_time);
  std::printf("CPU while silent:  console thread %.4f of a core, whole process %.4f\n", cpu_silent / silence_s,
              proc_silent / silence_s);
  std::printf("key to effect: b while silent %.3f s, b while flooded %.3f s, Esc %.3f s (limit 0.25 s)\n",
              key_silent, key_flooded, key_esc);
  return logged == lines && in_order == lines ? 0 : 1;
}
