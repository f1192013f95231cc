#include "platform/stop_signals.h"

#include <mutex>
#include <vector>

namespace platform {
namespace {

struct ForcedEnd {
  std::mutex mutex;
  std::vector<std::function<void()>> actions;
};

// Never destroyed: the signal thread may still run the actions while the
// process's static objects are being destroyed on its way out.
ForcedEnd& forced_end() {
  static ForcedEnd* f = new ForcedEnd;
  return *f;
}

}  // namespace

void at_forced_end(std::function<void()> action) {
  auto& f = forced_end();
  std::lock_guard lock(f.mutex);
  f.actions.push_back(std::move(action));
}

void run_forced_end_actions() {
  std::vector<std::function<void()>> actions;
  {
    auto& f = forced_end();
    std::lock_guard lock(f.mutex);
    actions = f.actions;
  }
  for (auto& action : actions) action();
}

}  // namespace platform
