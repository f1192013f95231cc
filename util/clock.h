#pragma once
// Times and time limits are seconds, as fractional numbers.
//
// Threading: the free functions, SteadyClock and every Clock's sleep and wait
// may be called from any thread at once. A TestClock may be read and
// advanced from several threads at once.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <utility>

#include "util/stop_token.h"

namespace util {

// Seconds on a steady clock; only differences mean anything.
double now();

// A plain pause, which nothing cuts short.
void sleep(double seconds);

inline std::chrono::steady_clock::duration seconds(double s) {
  return std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(s));
}

// The time a link measures its limits and pauses by. Its sleeps and waits
// end early on the stop it was made with: from the moment that is asked
// for, every sleep and wait ends at once, those under way included, and
// none waits again, so that whatever waits comes to look at the stop within
// a moment.
class Clock {
 public:
  explicit Clock(StopToken stop = {}) : stop_(std::move(stop)) {}
  virtual ~Clock() = default;
  virtual double now() = 0;
  // False when the stop cut the pause short (or came before it).
  virtual bool sleep(double seconds) = 0;
  // Waits on `cv` (with `lock` held) until `done` or for `seconds`; true
  // when `done`. An event ends the wait at once, and so does the stop. The
  // lock is let go for a moment on the way in and out, as on a spurious
  // wake-up.
  virtual bool wait(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, double seconds,
                    const std::function<bool()>& done) {
    return wait_real(cv, lock, seconds, done);
  }
  // The stop that ends this clock's waits.
  const StopToken& stop() const { return stop_; }
  bool stopped() const noexcept { return stop_.requested(); }

 protected:
  // The wait above in real time.
  bool wait_real(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, double seconds,
                 const std::function<bool()>& done) const {
    return stop_.wait(cv, lock, seconds, done);
  }

 private:
  StopToken stop_;
};

// The steady clock of the process, its waits ended by `stop`.
class SteadyClock : public Clock {
 public:
  explicit SteadyClock(StopToken stop = {}) : Clock(std::move(stop)) {}
  double now() override { return util::now(); }
  bool sleep(double s) override { return stop().sleep(s); }
};

// One steady clock shared by whatever has no other; nothing stops its waits.
std::shared_ptr<Clock> steady_clock();
// A steady clock whose waits end on `stop`.
std::shared_ptr<Clock> steady_clock(StopToken stop);

// For tests: sleep() returns at once and moves this clock's time on by the
// amount instead, while now() keeps following real time plus everything
// skipped. Pauses cost nothing, and a loop that waits for a deadline while
// reading a port still reaches it. A wait for an event looks for it in real
// time for at most `look` seconds and skips the rest of its time; the waits
// that end without their event are counted, so that a test can tell that
// nothing sat out a time limit. After its stop nothing is skipped any more:
// what a test reads from skipped() then is the time a wait took before it
// noticed the stop.
class TestClock : public Clock {
 public:
  explicit TestClock(double look = std::numeric_limits<double>::infinity(), StopToken stop = {})
      : Clock(std::move(stop)), look_(look) {}
  explicit TestClock(StopToken stop) : TestClock(std::numeric_limits<double>::infinity(), std::move(stop)) {}
  double now() override { return util::now() + skipped_.load(); }
  bool sleep(double s) override {
    if (stopped()) return false;
    if (s > 0) skipped_.fetch_add(s);
    return true;
  }
  bool wait(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, double seconds,
            const std::function<bool()>& done) override {
    const double look = std::min(seconds, look_.load());
    const double t0 = util::now();
    if (done() || (look > 0 && wait_real(cv, lock, look, done))) return true;
    if (!sleep(seconds - (util::now() - t0))) return done();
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
