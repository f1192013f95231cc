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

// A plain pause, which nothing cuts short.
void sleep(double seconds);

// The program's stop (a stop signal, the window closed): from the moment it
// is asked for, every sleep and wait of every Clock ends at once, those under
// way included, and none waits again, so that whatever waits comes to look
// at the stop within a moment. It stays for the rest of the process. Safe
// from any thread, not from a signal handler.
void interrupt_waits();
bool waits_interrupted() noexcept;

inline std::chrono::steady_clock::duration seconds(double s) {
  return std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(s));
}

// The time a link measures its limits and pauses by. Its sleeps and waits
// end early on the program's stop (see interrupt_waits).
class Clock {
 public:
  virtual ~Clock() = default;
  virtual double now() = 0;
  // False when the program's stop cut the pause short (or came before it).
  virtual bool sleep(double seconds) = 0;
  // Waits on `cv` (with `lock` held) until `done` or for `seconds`; true
  // when `done`. An event ends the wait at once, and so does the program's
  // stop. The lock is let go for a moment on the way in and out, as on a
  // spurious wake-up.
  virtual bool wait(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, double seconds,
                    const std::function<bool()>& done) {
    return wait_real(cv, lock, seconds, done);
  }

 protected:
  // The wait above in real time.
  static bool wait_real(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, double seconds,
                        const std::function<bool()>& done);
};

// The steady clock of the process.
class SteadyClock : public Clock {
 public:
  double now() override { return util::now(); }
  bool sleep(double s) override;
};

// One steady clock shared by every link that has no other.
std::shared_ptr<Clock> steady_clock();

// For tests: sleep() returns at once and moves this clock's time on by the
// amount instead, while now() keeps following real time plus everything
// skipped. Pauses cost nothing, and a loop that waits for a deadline while
// reading a port still reaches it. A wait for an event looks for it in real
// time for at most `look` seconds and skips the rest of its time; the waits
// that end without their event are counted, so that a test can tell that
// nothing sat out a time limit. After the program's stop nothing is skipped
// any more: what a test reads from skipped() then is the time a wait took
// before it noticed the stop.
class TestClock : public Clock {
 public:
  explicit TestClock(double look = std::numeric_limits<double>::infinity()) : look_(look) {}
  double now() override { return util::now() + skipped_.load(); }
  bool sleep(double s) override {
    if (waits_interrupted()) return false;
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
