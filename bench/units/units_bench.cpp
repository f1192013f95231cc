// velmor-bench-units [UNITS] [ROUNDS]: velmor-dev program --all against UNITS
// simulated units (velmor-unit-sim --units UNITS, default 4) and against one,
// in the same run, round after round (default 3). Reports the wall time of
// the many against the one, and the host's CPU time per unit (velmor-dev's
// user and system time, from wait4) against the one unit's: each round's
// ratio, and the ratio of the fastest of each kind over all rounds.
//
// The units run in their own process, so the CPU counted is the host's alone.
// Each round measures one and many back to back, so that a busy machine
// weighs on both.

#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

double now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

pid_t start(const fs::path& dir, std::vector<std::string> args, const std::string& simulator = {}) {
  pid_t pid = ::fork();
  if (pid == 0) {
    int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, STDIN_FILENO);
    ::dup2(null, STDOUT_FILENO);
    ::dup2(null, STDERR_FILENO);
    if (::chdir(dir.c_str()) != 0) ::_exit(126);
    if (!simulator.empty()) ::setenv("VELMOR_SIMULATOR", simulator.c_str(), 1);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  return pid;
}

struct Measure {
  double seconds = 0, cpu = 0;
  bool ok = false;
};

// One velmor-dev program --all against `units` fresh simulated units.
Measure run(const fs::path& root, int units) {
  const fs::path dir = root / fmt::format("units-{}", units);
  fs::remove_all(dir);
  fs::create_directories(dir);
  const fs::path sockets = dir / "sockets";
  pid_t sim = start(dir, {VELMOR_UNIT_SIM, "--units", std::to_string(units), "--socket", sockets.string()});
  for (int i = 0; i < 500; ++i) {
    if (fs::exists(sockets / fmt::format("unit-{}.sock", units))) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  Measure m;
  const double t0 = now();
  pid_t dev = start(dir, {VELMOR_DEV, "program", "--all", VELMOR_HEX}, sockets.string());
  int status = 0;
  rusage use{};
  ::wait4(dev, &status, 0, &use);
  m.seconds = now() - t0;
  m.cpu = use.ru_utime.tv_sec + use.ru_utime.tv_usec / 1e6 + use.ru_stime.tv_sec + use.ru_stime.tv_usec / 1e6;
  m.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  ::kill(sim, SIGTERM);
  ::waitpid(sim, nullptr, 0);
  return m;
}

}  // namespace

int main(int argc, char** argv) {
  const int units = argc > 1 ? std::max(2, std::atoi(argv[1])) : 4;
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
  const fs::path root = fs::temp_directory_path() / fmt::format("velmor-bench-units-{}", ::getpid());
  fs::create_directories(root);

  fmt::print("velmor-dev program --all: {} units at once against one, {} rounds\n", units, rounds);
  fmt::print("{:>5} {:>9} {:>9} {:>9} {:>12} {:>12} {:>10}\n", "round", "one s", "many s", "time x", "cpu/unit 1",
             "cpu/unit N", "cpu x");
  std::vector<Measure> ones, manys;
  bool ok = true;
  for (int r = 1; r <= rounds; ++r) {
    Measure one = run(root, 1);
    Measure many = run(root, units);
    ok = ok && one.ok && many.ok;
    ones.push_back(one);
    manys.push_back(many);
    fmt::print("{:>5} {:>9.2f} {:>9.2f} {:>9.3f} {:>11.3f}s {:>11.3f}s {:>10.3f}{}\n", r, one.seconds, many.seconds,
               many.seconds / one.seconds, one.cpu, many.cpu / units, (many.cpu / units) / one.cpu,
               one.ok && many.ok ? "" : "  (a pass failed)");
  }
  auto least = [](const std::vector<Measure>& ms, double Measure::*field) {
    double v = ms.front().*field;
    for (const Measure& m : ms) v = std::min(v, m.*field);
    return v;
  };
  const double time_ratio = least(manys, &Measure::seconds) / least(ones, &Measure::seconds);
  const double cpu_ratio = least(manys, &Measure::cpu) / units / least(ones, &Measure::cpu);
  fmt::print("fastest of each over {} rounds: time x {:.3f} (bound 1.15), cpu per unit x {:.3f} (bound 1.00){}\n",
             rounds, time_ratio, cpu_ratio, ok ? "" : "; some pass failed, figures void");
  fs::remove_all(root);
  return ok ? 0 : 1;
}
