#pragma once
// The log console against a scripted port and scripted keys, with its logs
// in a folder of its own and a clock the test sets.

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>

#include "bootloader/console.h"
#include "tests/link/scripted_port.h"
#include "util/clock.h"
#include "util/trace.h"

namespace console_test {

namespace fs = std::filesystem;

// Hangs up once the script is read, when told to, so that a run over a
// fixed text ends by itself as a run whose device went away.
class Port : public testing_support::ScriptedPort {
 public:
  std::atomic<bool> hang_up_when_drained{false};
  std::atomic<int> claims{0}, releases{0};
  // Tests that only press keys need not sit out 0.2 s of silence per key.
  double read_limit = 1e9;

  std::string read(std::size_t length, double timeout = 1.0) override {
    {
      // The console reads once each time round its loop: a test that waits
      // for what the console does looks again at every turn.
      std::lock_guard lock(turn_mutex);
      ++turns;
      read_after = handed_out;
    }
    turn_cv.notify_all();
    std::string s = ScriptedPort::read(length, std::min(timeout, read_limit));
    if (s.empty() && hang_up_when_drained) connected = false;
    std::lock_guard lock(turn_mutex);
    handed_out += s.size();
    return s;
  }
  bool get_version() override {
    ++claims;
    return claim_taken;
  }
  std::atomic<bool> claim_taken{true};
  void release() override { ++releases; }

  // Told as each read starts.
  std::mutex turn_mutex;
  std::condition_variable turn_cv;
  long turns = 0;
  std::size_t handed_out = 0;  // characters the reads have returned
  std::size_t read_after = 0;  // ... when the latest read started
};

// The console's screen: what it traces, and a wait for text to show.
class Screen {
 public:
  Screen() {
    previous_ = trace::set_sink([this](std::string_view t) {
      {
        std::lock_guard lock(mutex_);
        text_ += t;
      }
      changed_.notify_all();
    });
  }
  ~Screen() { trace::set_sink(std::move(previous_)); }
  Screen(const Screen&) = delete;
  Screen& operator=(const Screen&) = delete;

  std::string text() const {
    std::lock_guard lock(mutex_);
    return text_;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    text_.clear();
  }
  bool contains(std::string_view needle) const { return text().find(needle) != std::string::npos; }
  // Waits until the screen holds `needle`, at most `limit` seconds.
  bool shows(std::string_view needle, double limit) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, util::seconds(limit),
                             [&] { return text_.find(needle) != std::string::npos; });
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::string text_;
  trace::Sink previous_;
};

// A console running on a thread of its own. A test that fails before the
// console has ended stops it with Ctrl-C, so that the failure is reported
// instead of the test waiting for the console for ever.
class Running {
 public:
  Running(std::future<msg::ConsoleResult> result, util::StopToken& ctrl_c)
      : result_(std::move(result)), ctrl_c_(ctrl_c) {}
  Running(Running&&) = default;
  ~Running() {
    if (result_.valid() && result_.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
      ctrl_c_.request(util::StopReason::of_signal(SIGINT));
      result_.wait();
    }
  }
  msg::ConsoleResult get() { return result_.get(); }
  template <class Duration>
  std::future_status wait_for(Duration d) const {
    return result_.wait_for(d);
  }

 private:
  std::future<msg::ConsoleResult> result_;
  util::StopToken& ctrl_c_;
};

class ConsoleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() /
          ("velmor-console-" + std::to_string(::getpid()) + "-" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    fs::create_directories(dir);
  }
  void TearDown() override { fs::remove_all(dir); }

  msg::ConsoleIo io() {
    msg::ConsoleIo io{port, keys};
    io.logfolder = (dir / "logs").string();
    io.clock = [this] {
      std::lock_guard lock(clock_mutex);
      return today;
    };
    io.stop = ctrl_c;
    io.watch_interval = watch_interval;
    io.settle_time = settle_time;
    io.settle_clock = settle_clock;
    return io;
  }

  void set_date(int month, int day) {
    std::lock_guard lock(clock_mutex);
    today.month = month;
    today.day = day;
  }

  // Runs the console over `text` until the port hangs up at its end.
  msg::ConsoleResult run_over(std::string_view text, const msg::ConsoleOptions& options = {}) {
    port.push(text);
    port.hang_up_when_drained = true;
    return msg::app_logger(io(), options);
  }

  Running start(const msg::ConsoleOptions& options = {}) {
    return {std::async(std::launch::async, [this, options] { return msg::app_logger(io(), options); }), ctrl_c};
  }

  // Waits until the console has shown `text`.
  bool shown(std::string_view text, double limit = 3.0) { return out.shows(text, limit); }

  // Waits until `done` holds, looking again each time the console goes round
  // its loop (it reads at least every 0.1 s).
  bool eventually(const std::function<bool()>& done, double limit = 3.0) {
    std::unique_lock lock(port.turn_mutex);
    return port.turn_cv.wait_for(lock, util::seconds(limit), done);
  }

  // Waits until the console has read `chars` characters and waits for more.
  bool waits_after(std::size_t chars, double limit = 3.0) {
    std::unique_lock lock(port.turn_mutex);
    return port.turn_cv.wait_for(lock, util::seconds(limit), [&] { return port.read_after >= chars; });
  }

  // The lines of a log file with their time stamps cut off.
  std::vector<std::string> log_lines(std::string_view suffix = {}, int month = 1, int day = 31) {
    msg::LocalTime t = today;
    t.month = month;
    t.day = day;
    std::ifstream f(msg::get_log_filename(t, suffix, (dir / "logs").string()));
    std::vector<std::string> lines;
    for (std::string line; std::getline(f, line);) lines.push_back(line.substr(line.find(' ') + 1));
    return lines;
  }

  // The same without the two banner lines that start every run.
  std::vector<std::string> logged(std::string_view suffix = {}) {
    auto lines = log_lines(suffix);
    EXPECT_GE(lines.size(), 2u);
    lines.erase(lines.begin(), lines.begin() + std::min<std::size_t>(2, lines.size()));
    return lines;
  }

  fs::path dir;
  Port port;
  platform::ScriptedKeys keys;
  Screen out;
  // Ctrl-C: the stop of the console under test.
  util::StopToken ctrl_c;
  double watch_interval = 0.01;
  double settle_time = 0.05;
  std::shared_ptr<util::Clock> settle_clock = util::steady_clock();
  std::mutex clock_mutex;
  msg::LocalTime today{2024, 1, 31, 14, 5, 9, 123987};
};

using Lines = std::vector<std::string>;

}  // namespace console_test
