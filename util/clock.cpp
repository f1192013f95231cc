#include "util/clock.h"

#include <thread>
#include <utility>
#include <vector>

namespace util {

double now() {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

void sleep(double s) {
  if (s > 0) std::this_thread::sleep_for(seconds(s));
}

namespace {

// The waits under way, so that the stop can wake each one on its own
// condition variable. Lock order: this mutex, then a waiter's.
struct Waits {
  std::mutex mutex;
  std::vector<std::pair<std::condition_variable*, std::mutex*>> waiting;
};

// Both live to the very end of the process: the stop may come from the
// signal thread while the program is already ending.
Waits& waits() {
  static Waits& w = *new Waits;
  return w;
}

// The sleeps of every SteadyClock, apart from the list above: a sleeper may
// hold a lock that a listed waiter uses.
struct Sleeps {
  std::mutex mutex;
  std::condition_variable wake;
};

Sleeps& sleeps() {
  static Sleeps& s = *new Sleeps;
  return s;
}

std::atomic<bool> interrupted{false};

}  // namespace

void interrupt_waits() {
  {
    std::lock_guard lock(sleeps().mutex);
    interrupted = true;
  }
  sleeps().wake.notify_all();
  auto& w = waits();
  std::lock_guard lock(w.mutex);
  for (auto [cv, mutex] : w.waiting) {
    // Taken and let go, so that the waiter is either before its last look
    // at the flag or inside its wait, where the notice reaches it.
    { std::lock_guard waiter(*mutex); }
    cv->notify_all();
  }
}

bool waits_interrupted() noexcept { return interrupted.load(); }

bool Clock::wait_real(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, double seconds,
                      const std::function<bool()>& done) {
  if (done()) return true;
  if (interrupted || seconds <= 0) return false;
  auto& w = waits();
  // Listed without the waiter's lock held (the lock order), then waited
  // for with it, looking at the flag last under it.
  lock.unlock();
  {
    std::lock_guard list(w.mutex);
    w.waiting.emplace_back(&cv, lock.mutex());
  }
  lock.lock();
  cv.wait_for(lock, util::seconds(seconds), [&] { return interrupted.load() || done(); });
  lock.unlock();
  {
    std::lock_guard list(w.mutex);
    for (auto it = w.waiting.begin(); it != w.waiting.end(); ++it)
      if (it->first == &cv && it->second == lock.mutex()) {
        w.waiting.erase(it);
        break;
      }
  }
  lock.lock();
  return done();
}

bool SteadyClock::sleep(double s) {
  auto& z = sleeps();
  std::unique_lock lock(z.mutex);
  if (s > 0) z.wake.wait_for(lock, seconds(s), [] { return interrupted.load(); });
  return !interrupted;
}

std::shared_ptr<Clock> steady_clock() {
  static const auto clock = std::make_shared<SteadyClock>();
  return clock;
}

}  // namespace util
