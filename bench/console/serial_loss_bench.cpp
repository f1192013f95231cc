// The log console on a serial port whose adapter goes away and comes back,
// as when a developer pulls the USB-serial cable: velmor-unit-sim serves the
// unit's UART on a pseudo-terminal, and is ended and started again on the
// same link path.
//
//   bench_console_serial [seconds without the adapter, 10 when not given]
//
// Reports the CPU share of a core this process takes while the adapter is
// gone, how much the main log grows meanwhile, and the time from the
// adapter's return (the simulator started again) to the first line of the
// unit in the main log. velmor-unit-sim runs in its own process, so its CPU
// is not counted.

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "bench/console/pipe_keys.h"
#include "bench/unit_process.h"
#include "bootloader/console.h"
#include "bootloader/drivers.h"
#include "bootloader/link.h"
#include "bootloader/msg.h"
#include "util/clock.h"
#include "util/trace.h"

namespace {

namespace fs = std::filesystem;

bool wait_until(const std::function<bool()>& done, double limit) {
  for (double until = util::now() + limit; !done(); util::sleep(0.005))
    if (util::now() > until) return false;
  return true;
}

std::uintmax_t size_of(const fs::path& folder) {
  std::uintmax_t total = 0;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder, ec)) total += entry.file_size(ec);
  return total;
}

// Lines of the unit (the simulated application's debug lines) in the main logs.
long unit_lines(const fs::path& folder) {
  long lines = 0;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder, ec)) {
    if (entry.path().string().find("signal-info") != std::string::npos) continue;
    std::ifstream f(entry.path());
    for (std::string line; std::getline(f, line);) {
      const auto text = line.substr(line.find(' ') + 1);
      // The console's banners and the tool's markers are not the unit's.
      if (text.empty() || text[0] == '-' || text[0] == '*' || text.rfind("===", 0) == 0 || text[0] == '(') continue;
      ++lines;
    }
  }
  return lines;
}

}  // namespace

int main(int argc, char** argv) {
  const double gone_s = argc > 1 ? std::atof(argv[1]) : 10.0;
  const fs::path dir = fs::temp_directory_path() / ("velmor-bench-console-serial-" + std::to_string(getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  fs::current_path(dir);  // the console logs to ./velmor-logs
  const fs::path logs = dir / "velmor-logs";
  const std::string tty = (dir / "unit-tty").string();
  const std::vector<std::string> unit_args = {"--pty", tty, "--running", "--debug-period", "0.2",
                                              "--app-baudrate", "115200"};

  pid_t unit = bench::start_unit(VELMOR_UNIT_SIM, unit_args);
  if (unit < 0 || !wait_until([&] { return fs::exists(tty); }, 5)) {
    std::fprintf(stderr, "velmor-unit-sim did not start\n");
    return 2;
  }
  auto keys = std::make_shared<PipeKeys>();
  platform::set_console_keys(keys);
  trace::set_sink([](std::string_view) {});

  msg::Link link;
  link.application_baudrate = 115200;
  link.trace = trace::Tracer([](std::string_view) {});
  commands::ProgramOptions options;
  options.usb = false;
  options.port_name = tty;
  if (auto opened = msg::open(link, {.usb = false, .port_name = tty}); !opened) {
    std::fprintf(stderr, "the pseudo-terminal did not open: %s\n", opened.failure().text().c_str());
    return 2;
  }
  std::atomic<bool> done{false};
  std::thread console([&] {
    for (;;) {
      const auto result = commands::console_round(link, std::nullopt, options);
      if (result == msg::ConsoleResult::quit || result == msg::ConsoleResult::interrupted) break;
    }
    done = true;
  });
  if (!wait_until([&] { return unit_lines(logs) > 0; }, 5)) {
    std::fprintf(stderr, "no line of the unit reached the main log\n");
    return 2;
  }

  // The adapter goes: the console must sit quietly until it is back.
  bench::stop_unit(unit);
  util::sleep(0.5);  // the loss noticed and said
  const double cpu0 = bench::cpu_seconds();
  const auto log0 = size_of(logs);
  const double t0 = util::now();
  util::sleep(gone_s);
  const double gone_time = util::now() - t0;
  const double cpu_gone = bench::cpu_seconds() - cpu0;
  const auto log_growth = size_of(logs) - log0;

  // It comes back on the same path.
  const long before = unit_lines(logs);
  const double back = util::now();
  unit = bench::start_unit(VELMOR_UNIT_SIM, unit_args);
  const bool logged = wait_until([&] { return unit_lines(logs) > before; }, 10);
  const double first_line = util::now() - back;

  keys->press('q');
  wait_until([&] { return done.load(); }, 5);
  console.join();
  bench::stop_unit(unit);
  platform::set_console_keys(nullptr);
  trace::set_sink({});
  fs::current_path(fs::temp_directory_path());
  fs::remove_all(dir);

  std::printf("adapter gone for %.1f s: CPU %.4f of a core (target below 0.01), main log grew by %ju bytes "
              "(target below 1024)\n",
              gone_time, cpu_gone / gone_time, static_cast<std::uintmax_t>(log_growth));
  if (logged)
    std::printf("adapter back: first line of the unit logged %.3f s after it returned (target below 1.5 s)\n",
                first_line);
  else
    std::printf("adapter back: no line of the unit logged within 10 s\n");
  return logged && cpu_gone / gone_time < 0.01 && log_growth < 1024 && first_line < 1.5 ? 0 : 1;
}
