/*
 * Reads and pauses on the standard steady clock, and hands out one shared SteadyClock or a new one
 * per stop.
 */
#include "util/clock.h"

#include <thread>
#include <utility>

namespace util {

double now() {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

void sleep(double s) {
  // Zero, negative and NaN pauses return at once.
  if (s > 0) std::this_thread::sleep_for(seconds(s));
}

std::shared_ptr<Clock> steady_clock() {
  static const auto clock = std::make_shared<SteadyClock>();
  return clock;
}

std::shared_ptr<Clock> steady_clock(StopToken stop) { return std::make_shared<SteadyClock>(std::move(stop)); }

}  // namespace util
