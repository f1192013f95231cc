#include "util/stop_token.h"

#include <chrono>
#include <utility>
#include <vector>

namespace util {

struct StopToken::State {
  std::atomic<bool> requested{false};
  std::atomic<int> signal{0};
  std::atomic<int> key{0};
  // The waits under way, so that the stop can wake each one on its own
  // condition variable. Lock order: this mutex, then a waiter's.
  std::mutex waits_mutex;
  std::vector<std::pair<std::condition_variable*, std::mutex*>> waiting;
  // The sleeps, apart from the list above: a sleeper may hold a lock that a
  // listed waiter uses.
  std::mutex sleep_mutex;
  std::condition_variable wake;
};

namespace {

std::chrono::steady_clock::duration span(double s) {
  return std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(s));
}

}  // namespace

StopToken::StopToken() : state_(std::make_shared<State>()) {}

void StopToken::request(StopReason why) const {
  auto& s = *state_;
  {
    std::lock_guard lock(s.sleep_mutex);
    if (!s.requested.load()) {
      s.signal = why.signal;
      s.key = why.key;
      s.requested = true;
    }
  }
  s.wake.notify_all();
  std::lock_guard lock(s.waits_mutex);
  for (auto [cv, mutex] : s.waiting) {
    // Taken and let go, so that the waiter is either before its last look
    // at the flag or inside its wait, where the notice reaches it.
    { std::lock_guard waiter(*mutex); }
    cv->notify_all();
  }
}

bool StopToken::requested() const noexcept { return state_->requested.load(); }

StopReason StopToken::reason() const noexcept {
  if (!requested()) return {};
  return {state_->signal.load(), state_->key.load()};
}

bool StopToken::sleep(double seconds) const {
  auto& s = *state_;
  std::unique_lock lock(s.sleep_mutex);
  if (seconds > 0) s.wake.wait_for(lock, span(seconds), [&s] { return s.requested.load(); });
  return !s.requested.load();
}

bool StopToken::wait(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, double seconds,
                     const std::function<bool()>& done) const {
  if (done()) return true;
  auto& s = *state_;
  if (s.requested.load() || seconds <= 0) return false;
  // Listed without the waiter's lock held (the lock order), then waited
  // for with it, looking at the flag last under it.
  lock.unlock();
  {
    std::lock_guard list(s.waits_mutex);
    s.waiting.emplace_back(&cv, lock.mutex());
  }
  lock.lock();
  cv.wait_for(lock, span(seconds), [&] { return s.requested.load() || done(); });
  lock.unlock();
  {
    std::lock_guard list(s.waits_mutex);
    for (auto it = s.waiting.begin(); it != s.waiting.end(); ++it)
      if (it->first == &cv && it->second == lock.mutex()) {
        s.waiting.erase(it);
        break;
      }
  }
  lock.lock();
  return done();
}

}  // namespace util
