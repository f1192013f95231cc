#pragma once
// Times and time limits are seconds, as fractional numbers.
//
// Threading: the free functions and SteadyClock may be called from any thread.
// A TestClock may be read and advanced from several threads at once.

#include <atomic>
#include <chrono>
#include <memory>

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
// reading a port still reaches it.
class TestClock : public Clock {
 public:
  double now() override { return util::now() + skipped_.load(); }
  void sleep(double s) override {
    if (s > 0) skipped_.fetch_add(s);
  }
  // Seconds skipped so far by sleep().
  double skipped() const { return skipped_.load(); }

 private:
  std::atomic<double> skipped_{0.0};
};

}  // namespace util
