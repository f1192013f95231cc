// The log console against an application that prints without pause at
// 115,200 baud: does it keep up, what share of a core does it take meanwhile
// and while the unit is silent, and how soon does it act on a key?
//
//   bench_console [flood seconds, 5 when not given] [watch interval, 0.1 s]
//
// The console watches a HEX file meanwhile, as in development; a watch
// interval of 0 looks at it after every character.
// The port is fed in the converter's pieces of up to 63 bytes at the wire's
// pace; keys come through a pipe that the console polls as it polls a
// terminal. The console's own CPU time is read from its thread's clock.

#include <poll.h>
#include <pthread.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "bench/console/pipe_keys.h"
#include "bootloader/console.h"
#include "tests/link/scripted_port.h"
#include "util/clock.h"
#include "util/trace.h"

namespace {

constexpr double WIRE_BYTES_PER_S = 115200 / 10.0;  // 10 bit times a byte
constexpr std::size_t PIECE = 63;                   // bytes of one converter report

double thread_cpu(pthread_t thread) {
  clockid_t id;
  timespec ts{};
  if (pthread_getcpuclockid(thread, &id) != 0 || clock_gettime(id, &ts) != 0) return 0;
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

}  // namespace

int main(int argc, char** argv) {
  namespace fs = std::filesystem;
  double flood_s = argc > 1 ? std::atof(argv[1]) : 5.0;
  fs::path dir = fs::temp_directory_path() / ("velmor-bench-console-" + std::to_string(getpid()));
  double watch_interval = argc > 2 ? std::atof(argv[2]) : 0.1;
  fs::remove_all(dir);
  fs::create_directories(dir / "logs");
  std::ofstream(dir / "app.hex") << ":00000001FF\n";

  testing_support::ScriptedPort port;
  PipeKeys keys;

  // The console's display: count the lines, note when the fire-alarm key shows.
  std::atomic<long> shown_lines{0};
  std::atomic<double> marker_shown{0};
  trace::set_sink([&](std::string_view text) {
    if (text.find("Fire alarm") != std::string_view::npos) marker_shown = util::now();
    for (char c : text) shown_lines += c == '\n';
  });

  msg::ConsoleIo io{port, keys};
  io.logfolder = (dir / "logs").string();
  io.watch_interval = watch_interval;
  msg::ConsoleOptions options;
  options.filename = (dir / "app.hex").string();
  std::atomic<bool> done{false};
  std::thread console([&] {
    msg::app_logger(io, options);
    done = true;
  });

  // Flood: numbered lines of a realistic length, at the wire's pace.
  std::string pending;
  long sent_lines = 0;
  std::size_t sent_bytes = 0;
  double start = util::now();
  double cpu_start = thread_cpu(console.native_handle());
  double marker_pressed = 0;
  for (double next = start; next < start + flood_s; next += PIECE / WIRE_BYTES_PER_S) {
    while (pending.size() < PIECE)
      pending += fmt::format("{:07} ADC: 512 Int: 3 +CSQ: 17,99 AT#SI state=idle\r\n", sent_lines++);
    port.push(pending.substr(0, PIECE));
    pending.erase(0, PIECE);
    sent_bytes += PIECE;
    if (!marker_pressed && next > start + flood_s / 2) {
      keys.press('b');
      marker_pressed = util::now();
    }
    std::this_thread::sleep_until(std::chrono::steady_clock::now() + util::seconds(next - util::now()));
  }
  // The rest of the last line, so that every line sent is complete.
  auto end_of_line = pending.find('\n');
  port.push(pending.substr(0, end_of_line + 1));
  sent_bytes += end_of_line + 1;
  double flood_end = util::now();
  // Lines shown: every line sent, plus the two lines of the marker.
  while (shown_lines < sent_lines + 2 && util::now() < flood_end + 5) util::sleep(0.01);
  double caught_up = util::now();
  double cpu_flood = thread_cpu(console.native_handle()) - cpu_start;

  // Silence.
  const double silence_s = 2.0;
  util::sleep(silence_s);
  double cpu_silent = thread_cpu(console.native_handle()) - cpu_start - cpu_flood;

  double esc_pressed = util::now();
  keys.press(27);
  while (!done) util::sleep(0.001);
  double esc_latency = util::now() - esc_pressed;
  console.join();
  trace::set_sink({});

  // Every line sent, in order, in the main log.
  long logged = 0, in_order = 0;
  for (const auto& entry : fs::directory_iterator(dir / "logs")) {
    if (entry.path().string().find("signal-info") != std::string::npos) continue;
    std::ifstream f(entry.path());
    for (std::string line; std::getline(f, line);) {
      auto text = line.substr(line.find(' ') + 1);
      if (text.size() < 7 || text[0] < '0' || text[0] > '9') continue;
      in_order += std::stol(text.substr(0, 7)) == logged;
      ++logged;
    }
  }
  fs::remove_all(dir);

  double flood_time = caught_up - start;
  std::printf("flood: %zu bytes, %ld lines in %.2f s at the wire's pace (%.0f bytes/s)\n", sent_bytes, sent_lines,
              flood_end - start, WIRE_BYTES_PER_S);
  std::printf("kept up: all shown %.3f s after the last byte; rate handled / wire rate = %.3f\n",
              caught_up - flood_end, static_cast<double>(sent_bytes) / flood_time / WIRE_BYTES_PER_S);
  std::printf("main log: %ld of %ld lines, %ld in order (ratio %.4f)\n", logged, sent_lines, in_order,
              static_cast<double>(in_order) / static_cast<double>(sent_lines));
  std::printf("console CPU while flooded: %.4f of a core (watched file looked at every %.2f s)\n",
              cpu_flood / flood_time, watch_interval);
  std::printf("console CPU while silent:  %.4f of a core\n", cpu_silent / silence_s);
  std::printf("key latency: b while flooded %.3f s, Esc while silent %.3f s (limit 0.25 s)\n",
              marker_shown - marker_pressed, esc_latency);
  return logged == sent_lines && in_order == sent_lines ? 0 : 1;
}
