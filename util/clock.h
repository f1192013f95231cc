#pragma once
// Times and time limits are seconds, as fractional numbers.
//
// Threading: the free functions and SteadyClock may be called from any thread.
// A TestClock may be read and advanced from several threads at once.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>

namespace util {

// Seconds on a steady clock; only differences mean anything.
double now();

void sleep(double seconds);

inline std::chrono::steady_clock::duration seconds(double s) {
  return std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(s));
}

// The time a link measures its limits and pauses by.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual double now() = 0;
  virtual void sleep(double seconds) = 0;
  // Waits on `cv` (with `lock` held) until `done` or for `seconds`; true
  // when `done`. An event ends the wait at once.
  virtual bool wait(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, double seconds,
                    const std::function<bool()>& done) {
    return cv.wait_for(lock, util::seconds(std::max(0.0, seconds)), done);
  }
};

// The steady clock of the process.
class SteadyClock : public Clock {
 public:
  double now() override { return util::now(); }
  void sleep(double s) override { util::sleep(s); }
};

// One steady clock shared by every link that has no other.
std::shared_ptr<Clock> steady_clock();

// For tests: sleep() returns at once and moves this clock's time on by the
// amount instead, while now() keeps following real time plus everything
// skipped. Pauses cost nothing, and a loop that waits for a deadline while
// reading a port still reaches it. A wait for an event looks for it in real
// time for at most `look` seconds and skips the rest of its time; the waits
// that end without their event are counted, so that a test can tell that
// nothing sat out a time limit.
class TestClock : public Clock {
 public:
  explicit TestClock(double look = std::numeric_limits<double>::infinity()) : look_(look) {}
  double now() override { return util::now() + skipped_.load(); }
  void sleep(double s) override {
    if (s > 0) skipped_.fetch_add(s);
  }
  bool wait(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, double seconds,
            const std::function<bool()>& done) override {
    const double look = std::min(seconds, look_.load());
    const double t0 = util::now();
    if (done() || (look > 0 && cv.wait_for(lock, util::seconds(look), done))) return true;
    sleep(seconds - (util::now() - t0));
    timeouts_.fetch_add(1);
    return done();
  }
  // Seconds skipped so far by sleep() and waits.
  double skipped() const { return skipped_.load(); }
  // Waits that ended without their event.
  int timeouts() const { return timeouts_.load(); }
  void set_look(double look) { look_ = look; }

 private:
  std::atomic<double> skipped_{0.0};
  std::atomic<double> look_;
  std::atomic<int> timeouts_{0};
};

}  // namespace util
