#pragma once
// A converter small enough to read at a glance: it records every report the
// port writes, answers version and cookie requests like the real one, and
// lets a test push input reports or pull the plug.

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>

#include "communication/hid_access.h"
#include "communication/usbhid.h"
#include "util/fifo.h"

namespace testing_support {

struct FakeConverter : std::enable_shared_from_this<FakeConverter> {
  std::mutex mutex;
  std::vector<communication::Report> written;
  util::Fifo<std::vector<std::uint8_t>> input;
  std::atomic<bool> present{true};
  std::atomic<bool> answers{true};  // false: a converter that never replies
  std::atomic<int> starting{0};     // version requests missed while it starts
  communication::Cookie holder{0, 0, 0, 0};
  std::atomic<int> opens{0};
  std::function<void()> on_taken;  // runs the moment a cookie claims it
  std::function<void()> on_refused;  // runs the moment it refuses a claim

  // Devices opened on it that have been let go of by everyone.
  int closed() {
    std::lock_guard lock(mutex);
    return closes_;
  }
  // Waits until more than `seen` devices have been let go of (at most `limit` seconds).
  bool await_closed(int seen, double limit = 10.0) {
    std::unique_lock lock(mutex);
    return closed_cv_.wait_for(lock, util::seconds(limit), [&] { return closes_ > seen; });
  }

  static std::vector<std::uint8_t> report(std::initializer_list<std::uint8_t> head) {
    std::vector<std::uint8_t> r(64, 0);
    std::copy(head.begin(), head.end(), r.begin());
    return r;
  }
  void push_data(std::string_view text) {
    std::vector<std::uint8_t> r(64, 0);
    r[0] = static_cast<std::uint8_t>(text.size());
    std::copy(text.begin(), text.end(), r.begin() + 1);
    input.put(r);
  }

  void on_write(const communication::Report& r) {
    std::lock_guard lock(mutex);
    written.push_back(r);
    if (!answers) return;
    if (r[0] == communication::REPORT_VERSION && starting > 0) {
      --starting;
      return;
    }
    if (r[0] == communication::REPORT_VERSION) input.put(report({0xF1, 1, 7}));
    if (r[0] == communication::REPORT_COOKIE) {
      communication::Cookie c{r[1], r[2], r[3], r[4]};
      if (holder == communication::Cookie{0, 0, 0, 0}) {
        holder = c;
        if (on_taken) on_taken();
      } else if (holder == c) {
        holder = {0, 0, 0, 0};
      } else if (on_refused) {
        on_refused();
      }
      input.put(report({0xF2, holder[0], holder[1], holder[2], holder[3]}));
    }
  }

  std::vector<communication::Report> reports_of_type(std::uint8_t type) {
    std::lock_guard lock(mutex);
    std::vector<communication::Report> out;
    for (auto& r : written)
      if (r[0] == type) out.push_back(r);
    return out;
  }
  std::vector<communication::Report> data_reports() {
    std::lock_guard lock(mutex);
    std::vector<communication::Report> out;
    for (auto& r : written)
      if (r[0] <= 62) out.push_back(r);
    return out;
  }

  struct Device : communication::HidDevice {
    std::shared_ptr<FakeConverter> conv;
    ~Device() override {
      {
        std::lock_guard lock(conv->mutex);
        ++conv->closes_;
      }
      conv->closed_cv_.notify_all();
    }
    bool write(const communication::Report& r) override {
      if (!conv->present) return false;
      conv->on_write(r);
      return true;
    }
    std::optional<std::vector<std::uint8_t>> read(int timeout_ms) override {
      // Short slices, so that pulling the plug is seen promptly.
      for (int waited = 0; waited < timeout_ms; waited += 20) {
        if (!conv->present) return std::nullopt;
        if (auto r = conv->input.get(0.02)) return *r;
      }
      if (!conv->present) return std::nullopt;
      return std::vector<std::uint8_t>{};
    }
    std::string error() const override { return "device gone"; }
  };

  struct Access : communication::HidAccess {
    std::shared_ptr<FakeConverter> conv;
    std::unique_ptr<communication::HidDevice> open(std::uint16_t, std::uint16_t) override {
      if (!conv->present) return nullptr;
      ++conv->opens;
      auto d = std::make_unique<Device>();
      d->conv = conv;
      return d;
    }
  };

  std::shared_ptr<communication::HidAccess> access() {
    auto a = std::make_shared<Access>();
    a->conv = shared_from_this();
    return a;
  }

 private:
  int closes_ = 0;
  std::condition_variable closed_cv_;
};

}  // namespace testing_support
