// velmor-bench-devloop [ROUNDS]: the developer's loop as a developer lives
// it. velmor-dev develop runs on a copy of firmware/prog.hex against the
// simulated unit (its own process, on a local socket) running that image;
// once the console shows the application's lines, a build with one byte
// changed is renamed over the file, and the time is taken from the rename to
// the application's first line after the pass ("Velmor ... started").
//
// Each loop saves twice and times the second save, so that development mode
// has a verified pass behind it, as on a developer's desk: the first save
// changes a byte in the middle, the second one a byte near the top (or, for
// "nothing changed", writes the first build again). The loops: --full, the
// fast loop, the fast loop on a unit whose CRC replies come in another
// layout (so none ever matches and every unchanged span is read back), a
// save that changes nothing, and --full and the fast loop again over the
// unit's pseudo-terminal opened as a serial port. The loops of one round
// run back to back on fresh units, so that a busy machine weighs on all of
// them; each round prints the seconds and the ratio to the whole loop on the
// same link, and the last lines give the medians over the rounds (default 5).

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "bench/image_change.h"
#include "bench/unit_process.h"
#include "image/image.h"
#include "image/intelhex.h"
#include "util/clock.h"

namespace {

namespace fs = std::filesystem;

// A copy of `app` with the byte at `address` changed.
image::ImageDict changed(image::ImageDict app, std::uint32_t address) {
  bench::change_byte(app, address);
  return app;
}

// Writes the build beside the file and renames it over, as a build does.
void save(const fs::path& file, const image::ImageDict& app) {
  const fs::path tmp = file.string() + ".new";
  std::ofstream(tmp, std::ios::binary | std::ios::trunc) << intelhex::write_intelhex(app);
  fs::rename(tmp, file);
}

// velmor-dev develop in a process of its own, its output read through a pipe.
class Developer {
 public:
  Developer(const fs::path& dir, const std::string& file, const std::vector<std::string>& extra) {
    int out[2];
    if (pipe(out) != 0) return;
    std::vector<std::string> args = {VELMOR_DEV, "develop", file};
    args.insert(args.end(), extra.begin(), extra.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDERR_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    const fs::path here = fs::current_path();
    fs::current_path(dir);  // its logs go beside the file
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    fs::current_path(here);
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    fd_ = out[0];
  }
  ~Developer() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int status = 0;
      waitpid(pid_, &status, 0);
    }
    if (fd_ >= 0) close(fd_);
  }

  // Reads until a line holds every one of `words`, up to `limit` seconds;
  // the moment that line was read, or none.
  std::optional<double> until(const std::vector<std::string_view>& words, double limit) {
    const double give_up = util::now() + limit;
    for (;;) {
      for (std::size_t end; (end = pending_.find('\n')) != std::string::npos;) {
        const std::string line = pending_.substr(0, end);
        pending_.erase(0, end + 1);
        if (std::all_of(words.begin(), words.end(), [&](auto w) { return line.find(w) != std::string::npos; }))
          return util::now();
      }
      const double left = give_up - util::now();
      if (left <= 0 || fd_ < 0) return std::nullopt;
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left * 1000) + 1) <= 0) continue;
      char buf[4096];
      const ssize_t n = read(fd_, buf, sizeof buf);
      if (n <= 0) return std::nullopt;
      pending_.append(buf, static_cast<std::size_t>(n));
    }
  }

  bool started() const { return pid_ > 0; }

 private:
  pid_t pid_ = -1;
  int fd_ = -1;
  std::string pending_;
};

struct Loop {
  const char* name;
  std::vector<std::string> dev_args;
  std::vector<std::string> sim_args;
  bool nothing_changed = false;
  bool pty = false;  // the unit's UART on a pseudo-terminal, opened as a serial port
};

// The seconds from the second save to the application's first line after
// its pass; none when the loop did not get there.
std::optional<double> run_loop(const fs::path& dir, const Loop& loop, const image::ImageDict& app,
                               std::uint32_t middle, std::uint32_t top) {
  const std::string socket = (dir / "unit.sock").string();
  const std::string tty = (dir / "unit.tty").string();
  const std::string file = (dir / "app.hex").string();
  save(file, app);
  std::vector<std::string> sim = {loop.pty ? "--pty" : "--socket", loop.pty ? tty : socket, "--flash-in", file};
  sim.insert(sim.end(), loop.sim_args.begin(), loop.sim_args.end());
  const pid_t unit = bench::start_unit(VELMOR_UNIT_SIM, sim);
  if (unit < 0) return std::nullopt;
  std::vector<std::string> dev_args = loop.dev_args;
  if (loop.pty) {
    // The pseudo-terminal is there once the simulator has made its link.
    for (int i = 0; i < 100 && !fs::exists(tty); ++i) util::sleep(0.05);
    dev_args.insert(dev_args.end(), {"--serial", tty});
  } else {
    setenv("VELMOR_SIMULATOR", socket.c_str(), 1);
  }
  std::optional<double> took;
  {
    Developer dev(dir, file, dev_args);
    const std::vector<std::string_view> banner = {"Velmor", "started"};
    // The console runs and shows the application's lines.
    if (dev.started() && dev.until(banner, 20) && dev.until({"Int:"}, 10)) {
      const image::ImageDict first = changed(app, middle);
      save(file, first);
      if (dev.until(banner, 60) && dev.until({"Int:"}, 10)) {
        const double saved = util::now();
        save(file, loop.nothing_changed ? first : changed(first, top));
        if (auto running = dev.until(banner, 60)) took = *running - saved;
      }
    }
  }
  bench::stop_unit(unit);
  return took;
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  const fs::path dir = fs::temp_directory_path() / fmt::format("velmor-bench-devloop-{}", getpid());
  fs::create_directories(dir);
  const auto app = intelhex::read_intelhex(VELMOR_HEX, image::APP_START, image::APP_END);
  if (!app) {
    fmt::print(stderr, "velmor-bench-devloop: cannot read {}\n", VELMOR_HEX);
    return 1;
  }
  std::uint32_t end = image::APP_START;
  for (const auto& [at, row] : app->entries())
    if (at < image::APP_END) end = std::max<std::uint32_t>(end, at + static_cast<std::uint32_t>(row.size()));
  const std::uint32_t middle = image::APP_START + (end - image::APP_START) / 2;
  const std::uint32_t top = end - 100;
  fmt::print("{}: {} bytes; develop on the simulated unit at its default timings, over its socket and its pseudo-terminal; median of {}\n",
             VELMOR_HEX, end - image::APP_START, rounds);

  const std::vector<Loop> loops = {
      {"full (--full)", {"--full"}, {}},
      {"fast, one byte", {}, {}},
      {"fast, one byte, CRC mismatch", {}, {"--crc-reply", "high-first"}},
      {"fast, nothing changed", {}, {}, true},
      {"pty: full (--full)", {"--full"}, {}, false, true},
      {"pty: fast, one byte", {}, {}, false, true},
  };
  std::map<std::string, std::vector<double>> seconds;
  bool all_ok = true;
  for (int round = 1; round <= rounds; ++round) {
    std::map<bool, double> full;  // by transport
    for (const auto& loop : loops) {
      const auto took = run_loop(dir, loop, *app, middle, top);
      if (!took) {
        fmt::print("  round {}: {:<30} FAILED\n", round, loop.name);
        all_ok = false;
        continue;
      }
      if (!full.count(loop.pty)) full[loop.pty] = *took;
      seconds[loop.name].push_back(*took);
      fmt::print("  round {}: {:<30} {:6.2f} s  {:5.2f} x full\n", round, loop.name, *took, *took / full[loop.pty]);
      std::fflush(stdout);
    }
  }
  fmt::print("medians (each against the whole loop on the same link):\n");
  std::map<bool, double> full;
  for (const auto& loop : loops) {
    const double m = median(seconds[loop.name]);
    if (!full.count(loop.pty)) full[loop.pty] = m;
    fmt::print("  {:<30} {:6.2f} s  {:5.2f} x full\n", loop.name, m, full[loop.pty] > 0 ? m / full[loop.pty] : 0);
  }
  fs::remove_all(dir);
  return all_ok ? 0 : 1;
}
