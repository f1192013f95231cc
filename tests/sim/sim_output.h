#pragma once
// The standard output of a velmor-unit-sim started by a test, read on a
// thread of its own so that the simulator never waits on a full pipe, and a
// wait for its first line: the simulator says nothing until every socket or
// its pseudo-terminal serves, so once a line has come a host can connect.

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

namespace testing_support {

class SimOutput {
 public:
  SimOutput() {
    if (::pipe2(out_, O_CLOEXEC) != 0 || ::pipe2(wake_, O_CLOEXEC) != 0) out_[0] = out_[1] = -1;
  }
  ~SimOutput() {
    if (wake_[1] >= 0) (void)!::write(wake_[1], "x", 1);
    if (thread_.joinable()) thread_.join();
    for (int fd : {out_[0], out_[1], wake_[0], wake_[1]})
      if (fd >= 0) ::close(fd);
  }
  SimOutput(const SimOutput&) = delete;
  SimOutput& operator=(const SimOutput&) = delete;

  // In the child, before exec: standard output into the pipe.
  void redirect() const { ::dup2(out_[1], STDOUT_FILENO); }
  // In the parent, after the fork.
  void start() {
    ::close(out_[1]);
    out_[1] = -1;
    thread_ = std::thread([this] { run(); });
  }
  // Until the first line has come; false when the simulator ended or
  // `limit` seconds passed first.
  bool serving(double limit = 10.0) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, std::chrono::duration<double>(limit),
                      [&] { return ended_ || text_.find('\n') != std::string::npos; });
    return text_.find('\n') != std::string::npos;
  }
  std::string text() {
    std::lock_guard lock(mutex_);
    return text_;
  }

 private:
  void run() {
    char buf[4096];
    for (;;) {
      pollfd fds[2] = {{out_[0], POLLIN, 0}, {wake_[0], POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) continue;
      if (fds[1].revents) break;
      ssize_t n = ::read(out_[0], buf, sizeof buf);
      if (n <= 0) break;
      {
        std::lock_guard lock(mutex_);
        text_.append(buf, static_cast<std::size_t>(n));
      }
      changed_.notify_all();
    }
    {
      std::lock_guard lock(mutex_);
      ended_ = true;
    }
    changed_.notify_all();
  }

  int out_[2] = {-1, -1};
  int wake_[2] = {-1, -1};
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::string text_;
  bool ended_ = false;
};

}  // namespace testing_support
