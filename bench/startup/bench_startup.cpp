// Whole-process figures of the upgrade program, each against a minimal Qt
// Widgets program measured the same way in the same run:
//  - start-up: from starting the process to its window's first paint (both
//    print a mark on standard error then), median of several alternating runs;
//  - peak memory (max RSS of the child, from wait4): one whole programming
//    pass against the simulated unit, from start to the confirmed final box,
//    against the minimal program showing its window once.
// Both run on Qt's offscreen platform, so no display is needed.
//
//   bench_startup [RUNS]

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

struct Child {
  pid_t pid = -1;
  int err = -1;  // read end of the child's standard error
};

// Starts `argv` with the environment plus `extra`, standard input from
// /dev/null, standard output to `out` and standard error into a pipe.
std::optional<Child> spawn(const std::vector<std::string>& argv, const std::map<std::string, std::string>& extra,
                           const fs::path& out, const fs::path& cwd) {
  int pipe_fds[2];
  if (pipe(pipe_fds) != 0) return std::nullopt;
  std::map<std::string, std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string s(*e);
    auto eq = s.find('=');
    if (eq != std::string::npos) env[s.substr(0, eq)] = s.substr(eq + 1);
  }
  for (const auto& [k, v] : extra) env[k] = v;
  std::vector<std::string> env_text;
  for (const auto& [k, v] : env) env_text.push_back(k + "=" + v);
  std::vector<char*> envp, args;
  for (auto& s : env_text) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_copy = argv;
  for (auto& s : argv_copy) args.push_back(s.data());
  args.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 2);
  posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
  posix_spawn_file_actions_addclose(&actions, pipe_fds[1]);
  posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  pid_t pid;
  int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  close(pipe_fds[1]);
  if (rc != 0) {
    close(pipe_fds[0]);
    fmt::print(stderr, "cannot start {}: {}\n", argv[0], std::strerror(rc));
    return std::nullopt;
  }
  return Child{pid, pipe_fds[0]};
}

// Reads the child's standard error until a line holds `mark`; false when the
// time limit passed or the child closed it first.
bool wait_for_mark(int fd, const std::string& mark, double limit_s) {
  std::string seen;
  auto until = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(limit_s));
  while (Clock::now() < until) {
    pollfd p{fd, POLLIN, 0};
    int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count());
    if (poll(&p, 1, std::max(left, 1)) <= 0) continue;
    char buf[512];
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) return false;
    seen.append(buf, static_cast<std::size_t>(n));
    if (seen.find(mark) != std::string::npos) return true;
  }
  return false;
}

// Waits for the child's end, draining its standard error meanwhile.
std::optional<std::pair<int, rusage>> reap(const Child& child, double limit_s) {
  auto until = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(limit_s));
  int fd = child.err;
  while (true) {
    int status = 0;
    rusage usage{};
    pid_t done = wait4(child.pid, &status, WNOHANG, &usage);
    if (done == child.pid) {
      if (fd >= 0) close(fd);
      return std::make_pair(status, usage);
    }
    if (Clock::now() > until) {
      kill(child.pid, SIGKILL);
      waitpid(child.pid, nullptr, 0);
      if (fd >= 0) close(fd);
      return std::nullopt;
    }
    pollfd p{fd, POLLIN, 0};
    // Sleeps in poll; once standard error is closed the child is nearly gone.
    if (fd >= 0 && poll(&p, 1, 100) > 0) {
      char buf[512];
      if (read(fd, buf, sizeof buf) <= 0) {
        close(fd);
        fd = -1;
      }
    } else if (fd < 0) {
      poll(nullptr, 0, 20);
    }
  }
}

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// Seconds from start to first paint, or none.
std::optional<double> startup(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                              const fs::path& work) {
  auto t0 = Clock::now();
  auto child = spawn(argv, env, work / "startup.out", work);
  if (!child) return std::nullopt;
  bool shown = wait_for_mark(child->err, "window shown", 30.0);
  double t = seconds_since(t0);
  kill(child->pid, SIGKILL);
  reap(*child, 10.0);
  if (!shown) return std::nullopt;
  return t;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

std::string read_text(const fs::path& p) {
  std::ifstream in(p);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

}  // namespace

int main(int argc, char** argv) {
  int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
  fs::path work = fs::temp_directory_path() / fmt::format("velmor-bench-startup-{}", getpid());
  fs::create_directories(work);

  std::map<std::string, std::string> common = {{"QT_QPA_PLATFORM", "offscreen"}};
  auto upgrade_env = common;
  upgrade_env["VELMOR_REPORT_SHOWN"] = "1";
  // No converter at all: the worker waits as it would for a unit not yet plugged in.
  upgrade_env["VELMOR_SIMULATOR"] = (work / "no-unit.sock").string();

  std::vector<double> upgrade_times, minimal_times;
  for (int i = 0; i < runs; ++i) {
    auto a = startup({UPGRADE_PROGRAM}, upgrade_env, work);
    auto b = startup({MINIMAL_PROGRAM}, common, work);
    if (!a || !b) {
      fmt::print(stderr, "a program did not show its window\n");
      return 1;
    }
    upgrade_times.push_back(*a);
    minimal_times.push_back(*b);
  }
  double up = median(upgrade_times), min = median(minimal_times);
  fmt::print("start-up to the first painted window, median of {} alternating runs (offscreen):\n", runs);
  fmt::print("  velmor_upgrade      {:8.1f} ms\n", up * 1000);
  fmt::print("  minimal Qt window   {:8.1f} ms\n", min * 1000);
  fmt::print("  ratio               {:8.2f}\n", up / min);

  // Peak memory of the yardstick.
  auto minimal = spawn({MINIMAL_PROGRAM, "--quit-when-shown"}, common, work / "minimal.out", work);
  auto minimal_end = minimal ? reap(*minimal, 30.0) : std::nullopt;
  if (!minimal_end) {
    fmt::print(stderr, "the minimal program did not end\n");
    return 1;
  }
  double minimal_mb = static_cast<double>(minimal_end->second.ru_maxrss) / 1024.0;

  std::string sim_program = SIM_PROGRAM;
  if (sim_program.empty()) {
    fmt::print("peak memory: no simulated unit in this build (velmor-unit-sim); skipped\n");
    fs::remove_all(work);
    return 0;
  }

  fs::path socket = work / "unit.sock";
  auto sim = spawn({sim_program, "--socket", socket.string()}, {}, work / "sim.out", work);
  if (!sim) return 1;
  for (int i = 0; i < 100 && !fs::exists(socket); ++i) poll(nullptr, 0, 50);
  if (!fs::exists(socket)) {
    fmt::print(stderr, "the simulated unit did not open {}\n", socket.string());
    kill(sim->pid, SIGKILL);
    return 1;
  }

  auto pass_env = common;
  pass_env["VELMOR_SIMULATOR"] = socket.string();
  pass_env["VELMOR_DEMO_AUTO_OK"] = "1";
  auto t0 = Clock::now();
  auto upgrade = spawn({UPGRADE_PROGRAM}, pass_env, work / "pass.out", work);
  auto upgrade_end = upgrade ? reap(*upgrade, 180.0) : std::nullopt;
  double wall = seconds_since(t0);
  kill(sim->pid, SIGTERM);
  reap(*sim, 10.0);

  std::string trace = read_text(work / "pass.out");
  bool success = trace.find("Demo: box Success") != std::string::npos;
  if (!upgrade_end || !WIFEXITED(upgrade_end->first) || WEXITSTATUS(upgrade_end->first) != 0 || !success) {
    fmt::print(stderr, "the pass did not end in success; its trace is in {}\n", (work / "pass.out").string());
    return 1;
  }
  double pass_mb = static_cast<double>(upgrade_end->second.ru_maxrss) / 1024.0;
  double cpu = static_cast<double>(upgrade_end->second.ru_utime.tv_sec + upgrade_end->second.ru_stime.tv_sec) +
               static_cast<double>(upgrade_end->second.ru_utime.tv_usec + upgrade_end->second.ru_stime.tv_usec) / 1e6;
  fmt::print("peak memory (max RSS of the whole process):\n");
  fmt::print("  velmor_upgrade, one whole pass   {:7.1f} MB  ({:.1f} s from start to exit, {:.2f} s CPU)\n", pass_mb,
             wall, cpu);
  fmt::print("  minimal Qt window, shown once    {:7.1f} MB\n", minimal_mb);
  fmt::print("  ratio                            {:7.2f}\n", pass_mb / minimal_mb);
  fs::remove_all(work);
  return 0;
}
