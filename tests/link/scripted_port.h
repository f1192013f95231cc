#pragma once
// A port whose incoming text the test scripts: chunks arrive when pushed
// (from the test thread or a helper thread) or as the answer to the next
// write, and writes are recorded.

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "communication/port.h"
#include "util/clock.h"
#include "util/fifo.h"

namespace testing_support {

class ScriptedPort : public communication::Port {
 public:
  util::Fifo<std::string> incoming;
  std::atomic<bool> connected{true};
  std::vector<int> speeds;
  // Read limits go by this clock.
  std::shared_ptr<util::Clock> clock = util::steady_clock();
  // Called as each read starts, on the reading thread.
  std::function<void()> on_read;

  void push(std::string_view text) { incoming.put(std::string(text)); }
  // Arrives right after the next write, as a unit's reply to a request does.
  void answer_next(std::string_view text) {
    std::lock_guard lock(mutex_);
    answers_.emplace_back(text);
  }
  std::string written() {
    std::lock_guard lock(mutex_);
    return written_;
  }

  bool isconnected() override { return connected; }
  bool get_version() override { return true; }
  void set_baudrate(int b) override { speeds.push_back(b); }
  void set_baudrate_now(int b) override { speeds.push_back(b); }
  bool write(std::string_view text) override {
    std::lock_guard lock(mutex_);
    written_ += text;
    if (!answers_.empty()) {
      incoming.put(std::move(answers_.front()));
      answers_.pop_front();
    }
    return true;
  }
  std::string read(std::size_t length, double timeout = 1.0) override {
    if (on_read) on_read();
    double deadline = clock->now() + timeout;
    while (rx_.size() < length) {
      double left = deadline - clock->now();
      if (left <= 0) break;
      auto c = incoming.get(left, *clock);
      if (!c) break;
      rx_ += *c;
    }
    std::string out = rx_.substr(0, std::min(length, rx_.size()));
    rx_.erase(0, out.size());
    return out;
  }
  void release() override {}
  void close() override {}

 private:
  std::mutex mutex_;
  std::string written_;
  std::deque<std::string> answers_;
  std::string rx_;
};

}  // namespace testing_support
