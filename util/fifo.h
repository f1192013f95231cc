#pragma once
// A small thread-safe FIFO without size limit. It carries the received text
// chunks of a USB port from its reader thread to the caller, and the upgrade
// events from the worker to the window.
//
// Threading: every member may be called from any thread at once; a get
// that waits lets go of the lock while it waits.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>

#include "util/clock.h"

namespace util {

template <typename T>
class Fifo {
 public:
  void put(T item) {
    {
      std::lock_guard lock(mutex_);
      items_.push_back(std::move(item));
    }
    ready_.notify_one();
  }

  // Takes the oldest item when there is one, without waiting.
  std::optional<T> try_get() {
    std::lock_guard lock(mutex_);
    return take_locked();
  }

  // Takes the oldest item, waiting at most `timeout_s` seconds for one.
  std::optional<T> get(double timeout_s) {
    std::unique_lock lock(mutex_);
    if (timeout_s > 0) {
      auto until = std::chrono::steady_clock::now() +
                   std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                       std::chrono::duration<double>(timeout_s));
      ready_.wait_until(lock, until, [this] { return !items_.empty(); });
    }
    return take_locked();
  }

  // The same, the time measured by `clock`.
  std::optional<T> get(double timeout_s, Clock& clock) {
    std::unique_lock lock(mutex_);
    if (timeout_s > 0) clock.wait(ready_, lock, timeout_s, [this] { return !items_.empty(); });
    return take_locked();
  }

  bool empty() const {
    std::lock_guard lock(mutex_);
    return items_.empty();
  }

  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return items_.size();
  }

  void clear() {
    std::lock_guard lock(mutex_);
    items_.clear();
  }

 private:
  std::optional<T> take_locked() {
    if (items_.empty()) return std::nullopt;
    T item = std::move(items_.front());
    items_.pop_front();
    return item;
  }

  mutable std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<T> items_;
};

}  // namespace util
