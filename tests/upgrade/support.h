#pragma once
// Shared pieces of the window tests: the application object, waiting on the
// event loop, a scripted pass and a recorder of message boxes.

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QLabel>
#include <QProgressBar>
#include <QTimer>

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "bootloader/drivers.h"
#include "bootloader/link.h"
#include "upgrade/velmor_upgrade.h"

namespace upgrade_test {

inline QApplication& application() {
  static int argc = 1;
  static char name[] = "upgrade_tests";
  static char* argv[] = {name, nullptr};
  // Never destroyed: a worker of a finished test may still be returning.
  static auto* app = new QApplication(argc, argv);
  return *app;
}

// Runs the event loop until `done` holds or `timeout_ms` passed; the loop
// sleeps between events instead of spinning.
inline bool wait_until(const std::function<bool()>& done, int timeout_ms = 3000) {
  QElapsedTimer clock;
  clock.start();
  while (!done()) {
    if (clock.elapsed() > timeout_ms) return false;
    QEventLoop loop;
    QTimer::singleShot(10, &loop, &QEventLoop::quit);
    loop.exec();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }
  return true;
}

inline void run_events_for(int ms) {
  wait_until([] { return false; }, ms);
}

// A pass whose outcome the test decides. Each call records the application
// speed it was started with, optionally posts cmd::Connected like a pass that
// found its converter, and then waits until the test hands it a result.
class ScriptedPass {
 public:
  explicit ScriptedPass(bool post_connect = false) { reset(post_connect); }

  // Lets the passes of before return and starts afresh.
  void reset(bool post_connect) {
    if (state_) release_all();
    state_ = std::make_shared<State>();
    state_->post_connect = post_connect;
  }

  velmor_upgrade::Pass pass() const {
    auto state = state_;
    return [state](msg::Link& link, cmd::Queue& queue) {
      std::unique_lock lock(state->mutex);
      state->speeds.push_back(link.application_baudrate);
      if (state->post_connect) queue.put(cmd::Connected{});
      state->changed.notify_all();
      state->changed.wait(lock, [&] { return state->released || !state->results.empty(); });
      const bool ok = !state->results.empty() && state->results.front();
      if (!state->results.empty()) state->results.pop_front();
      if (ok) return commands::PassResult::verified();
      return commands::PassResult(commands::Failure(commands::Reason::verify, "verify failed at 0x0600", 0x600));
    };
  }

  // The running pass returns `ok` (a later one, when none runs yet).
  void finish(bool ok) {
    std::lock_guard lock(state_->mutex);
    state_->results.push_back(ok);
    state_->changed.notify_all();
  }

  // Lets every pass return false, so that no worker outlives its test.
  void release_all() {
    std::lock_guard lock(state_->mutex);
    state_->released = true;
    state_->changed.notify_all();
  }

  int calls() const {
    std::lock_guard lock(state_->mutex);
    return static_cast<int>(state_->speeds.size());
  }

  std::vector<int> speeds() const {
    std::lock_guard lock(state_->mutex);
    return state_->speeds;
  }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<int> speeds;
    std::deque<bool> results;
    bool post_connect = false;
    bool released = false;
  };
  std::shared_ptr<State> state_;
};

struct Box {
  std::string title;
  std::string text;
  std::string status_behind;  // the status line while the box is up
  int progress_behind = -1;
  std::string details;  // behind "Show Details..."
};

}  // namespace upgrade_test
