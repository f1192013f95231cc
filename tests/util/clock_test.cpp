#include <gtest/gtest.h>

#include <string>

#include "util/clock.h"
#include "util/trace.h"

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
