// Starting other programs and ending this one on Linux and macOS.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/process.h"
#include "platform/terminal.h"
#include "util/clock.h"

// Runs a child through posix_spawnp with its output and error on two pipes, gathers both in one
// poll loop until they close or the deadline passes, then reaps the child, killing it first when
// its time is up. The parent has to close its own write ends after the spawn, or the pipes would
// never report their end. The rest saves the terminal settings and puts them back when the process
// ends.
extern char** environ;

namespace process {
namespace {

// Owns one descriptor, so that an early return in run closes the pipe ends opened so far. Copying
// is deleted because two owners would close the same number twice.
struct Fd {
  int fd = -1;
  Fd() = default;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    // The loop in run takes -1 to mean that this pipe has ended.
    fd = -1;
  }
};

bool make_pipe(Fd& read_end, Fd& write_end) {
  int fds[2];
  if (::pipe(fds) != 0) return false;
  read_end.fd = fds[0];
  write_end.fd = fds[1];
  // Only the child's standard output and error may keep these open.
  return ::fcntl(fds[0], F_SETFD, FD_CLOEXEC) == 0 && ::fcntl(fds[1], F_SETFD, FD_CLOEXEC) == 0;
}

std::vector<std::string> child_environment(const Options& options) {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) {
    std::string entry(*e);
    bool overridden = false;
    // The match includes the "=", so setting PATH drops "PATH=/bin" but keeps "PATHS=1".
    for (const auto& [name, value] : options.env)
      if (entry.compare(0, name.size() + 1, name + "=") == 0) overridden = true;
    if (!overridden) env.push_back(std::move(entry));
  }
  for (const auto& [name, value] : options.env)
    if (!value.empty()) env.push_back(name + "=" + value);
  return env;
}

// The pointers lead into the strings themselves, so the vector must stay alive and unchanged until
// the spawn returns. The closing null marks the end of the list.
std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> p;
  for (auto& s : strings) p.push_back(s.data());
  p.push_back(nullptr);
  return p;
}

int decode_status(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }

}  // namespace

std::optional<Result> run(const std::vector<std::string>& argv, const Options& options) {
  if (argv.empty()) return std::nullopt;

  Fd out_read, out_write, err_read, err_write;
  if (!make_pipe(out_read, out_write) || !make_pipe(err_read, err_write)) return std::nullopt;

  posix_spawn_file_actions_t actions;
  if (posix_spawn_file_actions_init(&actions) != 0) return std::nullopt;
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_write.fd, STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err_write.fd, STDERR_FILENO);
  if (!options.cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, options.cwd.c_str());

  std::vector<std::string> args = argv;
  auto arg_pointers = pointers(args);
  std::vector<std::string> env = child_environment(options);
  auto env_pointers = pointers(env);

  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, args[0].c_str(), &actions, nullptr, arg_pointers.data(), env_pointers.data());
  posix_spawn_file_actions_destroy(&actions);
  out_write.reset();
  err_write.reset();
  if (rc != 0) return std::nullopt;

  Result result;
  const double deadline = util::now() + options.timeout;
  Fd* sources[2] = {&out_read, &err_read};
  std::string* sinks[2] = {&result.out, &result.err};
  while (out_read.fd >= 0 || err_read.fd >= 0) {
    const double left = deadline - util::now();
    if (left <= 0) {
      result.timed_out = true;
      break;
    }
    pollfd fds[2];
    nfds_t n = 0;
    int which[2];
    // Ended pipes are left out, so which maps a slot back to its pipe: with only the error pipe
    // open, which[0] is 1.
    for (int i = 0; i < 2; ++i) {
      if (sources[i]->fd < 0) continue;
      fds[n] = {sources[i]->fd, POLLIN, 0};
      which[n++] = i;
    }
    // Rounded up, so that 0.4 ms left waits 1 ms instead of spinning on a zero timeout.
    const int ready = ::poll(fds, n, static_cast<int>(std::ceil(left * 1000)));
    if (ready < 0 && errno != EINTR) break;
    for (nfds_t k = 0; ready > 0 && k < n; ++k) {
      // A hangup is read too, since output may still be in the pipe; only a read of 0 or a real
      // error closes it.
      if (!(fds[k].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buffer[4096];
      const ssize_t got = ::read(fds[k].fd, buffer, sizeof buffer);
      if (got > 0)
        sinks[which[k]]->append(buffer, static_cast<std::size_t>(got));
      else if (got == 0 || errno != EINTR)
        sources[which[k]]->reset();
    }
  }

  int status = 0;
  if (!result.timed_out) {
    // The child has closed its output and is on its way out; allow it the rest
    // of its time to finish.
    while (true) {
      const pid_t done = ::waitpid(pid, &status, WNOHANG);
      if (done == pid) {
        result.exit_status = decode_status(status);
        return result;
      }
      if (done < 0 && errno != EINTR) return std::nullopt;
      if (util::now() >= deadline) {
        result.timed_out = true;
        break;
      }
      // A blocking wait could outlast the deadline, hence the short naps between checks.
      util::sleep(0.005);
    }
  }
  ::kill(pid, SIGKILL);
  // Collects the killed child so that no zombie stays behind.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  result.exit_status = -1;
  return result;
}

}  // namespace process

namespace platform {

void save_console_state() { save_terminal(STDIN_FILENO); }

void end_process(int status) {
  // _Exit does not flush stdio, so buffered output would be lost without this.
  std::fflush(nullptr);
  // The link layer reads console keys without echo while it waits for a
  // converter; the user's terminal gets its settings back.
  restore_terminal();
  std::_Exit(status);
}

}  // namespace platform
