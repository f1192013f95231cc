#pragma once
// A test clock that counts the waits and pauses that begin on it, so that a
// helper thread of a test can act while the code under test waits, instead
// of guessing how long that takes.

#include <condition_variable>
#include <functional>
#include <mutex>

#include "util/clock.h"

namespace testing_support {

class WaitsClock : public util::TestClock {
 public:
  using util::TestClock::TestClock;

  bool wait(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, double seconds,
            const std::function<bool()>& done) override {
    begun(waits_);
    return util::TestClock::wait(cv, lock, seconds, done);
  }
  bool sleep(double seconds) override {
    if (on_sleep) on_sleep();
    begun(sleeps_);
    return util::TestClock::sleep(seconds);
  }

  // Runs on the sleeping thread as each pause begins.
  std::function<void()> on_sleep;

  int waits() {
    std::lock_guard lock(mutex_);
    return waits_;
  }
  // Until more than `seen` waits have begun (at most `limit` seconds of real time).
  bool await_waits(int seen, double limit = 10.0) { return await(waits_, seen, limit); }
  // Until more than `seen` pauses have begun.
  bool await_sleeps(int seen, double limit = 10.0) { return await(sleeps_, seen, limit); }

 private:
  void begun(int& count) {
    {
      std::lock_guard lock(mutex_);
      ++count;
    }
    changed_.notify_all();
  }
  bool await(const int& count, int seen, double limit) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, util::seconds(limit), [&] { return count > seen; });
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  int waits_ = 0;
  int sleeps_ = 0;
};

}  // namespace testing_support
