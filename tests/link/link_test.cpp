#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "bootloader/msg.h"
#include "platform/console_keys.h"
#include "scripted_port.h"
#include "util/clock.h"
#include "util/trace.h"

using msg::Bytes;
using testing_support::ScriptedPort;

namespace {

std::string text(std::initializer_list<int> bytes) {
  std::string s;
  for (int b : bytes) s += static_cast<char>(b);
  return s;
}

class LinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    port = std::make_shared<ScriptedPort>();
    link.comport = port;
  }
  void TearDown() override { link.comport.reset(); }
  // The link and the port on a clock whose waits for text that is not there
  // run out at once and are skipped, so that waiting counts apart from the
  // machine's speed.
  std::shared_ptr<util::TestClock> on_test_clock() {
    auto clock = std::make_shared<util::TestClock>(0.0);
    link.clock = clock;
    port->clock = clock;
    return clock;
  }
  std::shared_ptr<ScriptedPort> port;
  trace::Capture cap;
  msg::Link link;
};

}  // namespace

TEST_F(LinkTest, SendWritesTheFrameAndReturnsThePayloadAtTheEtx) {
  // Waits go by a test clock that counts those that ran out: once the end of
  // the reply is there, none may, as a send that sat out its time limit would
  // run out a few hundred of its short reads.
  auto clock = std::make_shared<util::TestClock>();
  link.clock = clock;
  port->clock = clock;
  std::atomic<int> ran_out_before_the_end{-1};
  // The reply arrives in pieces, the escape split across them: the first
  // right after the request, the rest while the send reads on after it.
  port->answer_next(text({0x0F, 0x03, 0x05}));
  const auto rest = msg::_create_frame({0x03, 0x04});
  int reads_after_the_request = 0;
  port->on_read = [&] {
    if (port->written().empty() || ++reads_after_the_request != 2) return;
    ran_out_before_the_end = clock->timeouts();
    port->push(msg::to_text(Bytes(rest.begin() + 3, rest.end())));
  };
  auto reply = msg::send(link, {0x00}, 3.0);
  port->on_read = nullptr;
  // A read that ran out at the moment the end arrived may count after it.
  EXPECT_LE(clock->timeouts() - ran_out_before_the_end, 1);
  EXPECT_EQ(reply, (Bytes{0x03, 0x04}));
  EXPECT_EQ(port->written(), text({0x0F, 0x00, 0x00, 0x00, 0x04}));
  EXPECT_TRUE(cap.contains("receive: len=2 time="));
}

TEST_F(LinkTest, ReplyThatStartsWrongFailsAtOnceAndLosesItsChunk) {
  port->answer_next(text({0x01, 0x0F, 0x00, 0x00, 0x04}));
  const auto clock = on_test_clock();
  EXPECT_FALSE(msg::send(link, {0x00}, 3.0));
  EXPECT_LT(clock->skipped(), 0.5);  // the time limit was not sat out
  EXPECT_EQ(cap.text(), "send: Error: did not receive any data!\n");
  EXPECT_EQ(msg::read_raw(link, 10, 0.01), "");
}

TEST_F(LinkTest, ReplyThatStopsMidFrameFailsOnceTheLineIsQuietNotAtTheDeadline) {
  // A reply that has begun arrives back to back: its bytes stopping for far
  // longer than the wire needs means the rest is lost.
  port->answer_next(text({0x0F, 0x03, 0x00}));
  const auto clock = on_test_clock();
  const double t0 = clock->now();
  const auto reply = msg::exchange(link, {0x00}, 3.0);
  EXPECT_FALSE(reply.payload);
  EXPECT_TRUE(reply.began);
  EXPECT_FALSE(reply.complete);
  EXPECT_GE(clock->now() - t0, msg::REPLY_GAP - 0.01);
  EXPECT_LT(clock->now() - t0, 1.0);
  EXPECT_TRUE(cap.contains("send: the reply stopped after 3 bytes\n"));
  EXPECT_TRUE(cap.contains("no end ETX! **** 3\nBoot loader got invalid crc:\n[15, 3, 0]"));
}

TEST_F(LinkTest, SilenceAndNoReplyAwaited) {
  EXPECT_FALSE(msg::send(link, {0x00}, 0.05));
  EXPECT_TRUE(cap.contains("send: Error: did not receive any data!"));
  cap.clear();
  port->answer_next("late");
  EXPECT_FALSE(msg::send(link, {0x08}, 3.0, true, false));
  EXPECT_EQ(cap.text(), "");
  EXPECT_EQ(msg::read_raw(link, 10, 0.01), "late");  // left for whoever reads next
}

TEST_F(LinkTest, BytesAfterTheEtxInALaterChunkStartTheNextReply) {
  auto frame = msg::_create_frame({0x04});
  port->answer_next(msg::to_text(frame) + text({0x0F}));  // dropped with its chunk
  EXPECT_EQ(msg::send(link, {0x04}, 1.0), (Bytes{0x04}));
  port->answer_next(msg::to_text(msg::_create_frame({0x05, 0x01})));
  EXPECT_EQ(msg::send(link, {0x05}, 1.0), (Bytes{0x05, 0x01}));
}

TEST_F(LinkTest, WhatWaitsBeforeARequestIsNotTakenForItsReply) {
  // A whole reply to an earlier request that came after it gave up.
  port->push(msg::to_text(msg::_create_frame({0x04})));
  port->answer_next(msg::to_text(msg::_create_frame({0x11, 0x22})));
  EXPECT_EQ(msg::send(link, {0x01}, 1.0), (Bytes{0x11, 0x22}));
}

TEST_F(LinkTest, ALostDeviceEndsTheExchangeAtOnce) {
  // The device goes away while the exchange waits for the reply, during its
  // third read (the first is the flush before the request): no read follows,
  // and the time limit is not sat out.
  const auto clock = on_test_clock();
  int reads = 0;
  port->on_read = [&] {
    if (++reads == 3) port->connected = false;
  };
  EXPECT_FALSE(msg::send(link, {0x01}, 5.0));
  EXPECT_EQ(reads, 3);
  EXPECT_LT(clock->skipped(), 1.0);
  EXPECT_TRUE(cap.contains("send: Device is no longer connected.\n"));
  cap.clear();
  EXPECT_FALSE(msg::send(link, {0x01}, 5.0));
  EXPECT_EQ(port->written().size(), 5u);  // nothing more goes out
}

TEST_F(LinkTest, WaitForFindsTheMarkerAndEchoesEverything) {
  port->push("debug line\r\nboot ~VBL> tail");
  EXPECT_TRUE(msg::wait_for(link, "~VBL>", 1.0));
  EXPECT_EQ(cap.text(), "debug line\r\nboot ~wait_for:~VBL>:\"VBL>\"\nVBL>");
  EXPECT_EQ(msg::read_raw(link, 100, 0.01), " tail");
}

TEST_F(LinkTest, WaitForMissesAMarkerRightAfterAFalseStart) {
  // The second "~" is read as part of the rest, so the marker after it is lost.
  port->push("~~VBL>");
  EXPECT_FALSE(msg::wait_for(link, "~VBL>", 0.2));
  EXPECT_TRUE(cap.contains("wait_for:~VBL>:\"~VBL\""));
}

TEST_F(LinkTest, WaitForEdges) {
  port->push("~VBL>");
  // No time: no read, or the marker waiting on the port would have been found.
  EXPECT_FALSE(msg::wait_for(link, "~VBL>", 0));
  // A port that is gone ends the wait before any read: the trace holds
  // nothing of the marker still waiting on it.
  port->connected = false;
  EXPECT_FALSE(msg::wait_for(link, "~VBL>", 5.0));
  EXPECT_EQ(cap.text(), "wait_for: Device is no longer connected.\n");
  EXPECT_EQ(msg::read_raw(link, 5, 1.0), "~VBL>");
}

TEST_F(LinkTest, FlushDropsOnlyWhatHasArrived) {
  port->push("old");
  msg::flush_comport(link);
  port->push("new");
  EXPECT_EQ(msg::read_raw(link, 3, 1.0), "new");
}

TEST_F(LinkTest, SetBaudrateTracesAndForwards) {
  msg::set_baudrate(link, 250000);
  EXPECT_EQ(port->speeds, std::vector<int>{250000});
  EXPECT_EQ(cap.text(), "Baudrate: 250000\n");
}

// Several links at once, each on its own thread with its own port and trace:
// every exchange gets its own unit's reply and every line lands in its own
// link's trace, none in the process's.
TEST(Links, SeveralOnSeveralThreadsKeepToThemselves) {
  trace::Capture process;
  constexpr int LINKS = 4;
  struct One {
    std::shared_ptr<ScriptedPort> port = std::make_shared<ScriptedPort>();
    msg::Link link;
    std::string traced;
    std::vector<std::optional<Bytes>> replies;
  };
  std::vector<One> ones(LINKS);
  std::vector<std::thread> threads;
  for (int i = 0; i < LINKS; ++i) {
    One& one = ones[i];
    one.link.comport = one.port;
    one.link.trace = trace::Tracer([&one](std::string_view t) { one.traced += t; });
    threads.emplace_back([&one, i] {
      for (int n = 0; n < 20; ++n) {
        const auto id = static_cast<std::uint8_t>(i);
        one.port->answer_next(msg::to_text(msg::_create_frame({id, static_cast<std::uint8_t>(n)})));
        one.replies.push_back(msg::send(one.link, {0x00}, 1.0));
      }
      msg::set_baudrate(one.link, 4800 + i);
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < LINKS; ++i) {
    const auto& one = ones[i];
    ASSERT_EQ(one.replies.size(), 20u);
    for (int n = 0; n < 20; ++n)
      EXPECT_EQ(one.replies[n], (Bytes{static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(n)}));
    EXPECT_TRUE(one.traced.ends_with(fmt::format("Baudrate: {}\n", 4800 + i))) << one.traced;
    EXPECT_EQ(one.port->speeds, std::vector<int>{4800 + i});
  }
  EXPECT_EQ(process.text(), "");
}

TEST(ConsoleKeys, StandInNeverHasAKeyAndScriptedKeysComeInOrder) {
  trace::Capture cap;
  platform::Msvcrt none;
  EXPECT_EQ(cap.text().rfind("WARN: ", 0), 0u);
  EXPECT_FALSE(none.kbhit());
  EXPECT_EQ(none.getch(), ' ');

  platform::ScriptedKeys keys;
  keys.press(0);
  keys.press(62);  // F4: the code 0, then the key's code
  keys.press_text("q");
  std::vector<int> got;
  while (keys.kbhit()) got.push_back(keys.getch());
  EXPECT_EQ(got, (std::vector<int>{0, 62, 'q'}));
}
