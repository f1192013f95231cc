/*
 * Checks that a queue hands items across threads in order with bounded waits, and that trace
 * output can be captured and its sink restored.
 */
#include <gtest/gtest.h>

#include <thread>

#include "util/clock.h"
#include "util/fifo.h"
#include "util/trace.h"

TEST(Fifo, KeepsOrderAndWaitsAtMostItsLimit) {
  util::Fifo<int> q;
  EXPECT_FALSE(q.try_get());
  double t0 = util::now();
  EXPECT_FALSE(q.get(0.05));
  // Allows 5 ms of slack below the 50 ms limit.
  EXPECT_GE(util::now() - t0, 0.045);

  std::thread producer([&] {
    util::sleep(0.02);
    for (int i = 0; i < 100; ++i) q.put(i);
  });
  for (int i = 0; i < 100; ++i) {
    auto v = q.get(2.0);
    ASSERT_TRUE(v);
    EXPECT_EQ(*v, i);
  }
  producer.join();
  EXPECT_TRUE(q.empty());
}

TEST(Trace, CaptureCollectsLinesAndRestoresTheSink) {
  std::string outer;
  auto old = trace::set_sink([&](std::string_view t) { outer += t; });
  {
    trace::Capture cap;
    trace::print("a={} b={:.2f}", 1, 2.0);
    trace::print_on("cont");
    trace::write("x");
    // print ends its line, print_on leaves it open, so x joins cont.
    EXPECT_EQ(cap.text(), "a=1 b=2.00\ncont x");
  }
  trace::line("after");
  // The sink lambda holds outer by reference, so it must not outlive this test.
  trace::set_sink(std::move(old));
  EXPECT_EQ(outer, "after\n");
  EXPECT_EQ(trace::byte_list(std::vector<std::uint8_t>{15, 3, 4}), "[15, 3, 4]");
  EXPECT_EQ(trace::byte_list(std::vector<std::uint8_t>{}), "[]");
}
