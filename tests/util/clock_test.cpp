#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "util/clock.h"
#include "util/fifo.h"
#include "util/trace.h"

// An hour's sleep and an hour's wait for a queue on a steady clock, and an
// hour's wait on a test clock that looks for its event in real time, all
// made with one stop: it ends each, whether it comes while they wait or
// before they begin, and they say that they were cut short. A stop that
// missed one would hold the test up for the hour. A clock of another stop
// waits on.
TEST(Clock, ItsStopEndsEveryWaitUnderWayAndEveryLaterOne) {
  util::StopToken stop;
  util::TestClock test_clock(stop);
  util::Fifo<int> queue;
  int cut = 0;
  std::mutex mutex;
  auto count = [&](bool cut_short) {
    std::lock_guard lock(mutex);
    cut += cut_short;
  };
  const auto steady = util::steady_clock(stop);
  std::vector<std::thread> waiters;
  waiters.emplace_back([&] { count(!queue.get(3600.0, *steady)); });
  waiters.emplace_back([&] { count(!steady->sleep(3600.0)); });
  waiters.emplace_back([&] { count(!queue.get(3600.0, test_clock)); });
  stop.request(util::StopReason::of_key('q'));
  for (auto& t : waiters) t.join();
  EXPECT_EQ(cut, 3);
  EXPECT_FALSE(steady->sleep(3600.0));
  EXPECT_FALSE(test_clock.sleep(3600.0));
  EXPECT_FALSE(queue.get(3600.0, *steady));
  EXPECT_EQ(test_clock.skipped(), 0.0);
  // The first reason stays; another stop's clock is not stopped.
  stop.request(util::StopReason::of_signal(15));
  EXPECT_EQ(stop.reason(), util::StopReason::of_key('q'));
  util::TestClock other;
  EXPECT_TRUE(other.sleep(1.0));
  EXPECT_FALSE(other.stopped());
}

TEST(TestClock, SleepSkipsAheadWhileNowKeepsFollowingRealTime) {
  util::TestClock clock;
  const double real0 = util::now();
  const double t0 = clock.now();
  // An hour: a sleep that really slept would outlast the test's own time limit.
  clock.sleep(3600.0);
  clock.sleep(-1.0);  // no time: nothing skipped
  EXPECT_GE(clock.now() - t0, 3600.0);
  EXPECT_DOUBLE_EQ(clock.skipped(), 3600.0);

  // A deadline loop that only reads the clock still reaches its deadline.
  const double deadline = clock.now() + 0.02;
  while (clock.now() < deadline) util::sleep(0.005);
  EXPECT_GE(util::now() - real0, 0.02);
}

TEST(Tracer, WritesToItsOwnSinkOrElseToTheProcessTrace) {
  trace::Capture process;
  std::string own;
  const trace::Tracer mine([&own](std::string_view t) { own += t; });
  mine.print_on("cmd_write_flash: 0x{:06x}", 0x600);
  mine.print("retry {}!", 1);
  mine.line();
  EXPECT_EQ(own, "cmd_write_flash: 0x000600 retry 1!\n\n");
  EXPECT_EQ(process.text(), "");

  const trace::Tracer fallback;
  fallback.write("to the process");
  EXPECT_EQ(process.text(), "to the process");
}
