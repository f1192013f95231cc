// How velmor-dev ends on stop signals while it holds a converter.

#include <gtest/gtest.h>

#include "tests/ports/child.h"

namespace {

using namespace ports_test;

const std::string HEX = VELMOR_SOURCE_DIR "/tests/commands/data/small.hex";

std::size_t count(const std::string& hay, const std::string& needle) {
  std::size_t n = 0;
  for (auto p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + 1)) ++n;
  return n;
}

// A closed terminal brings two hang-ups, one from its shell and one from the
// system as the shell ends; the second used to end the program on the spot,
// with the converter still claimed, so that the next program waited for it
// until it was unplugged. Here the second comes the moment the first has
// been taken, while the pass waits for the unit's answer to a write.
TEST(StopSignals, ASecondHangUpDuringAPassStillGivesTheConverterBack) {
  TempDir dir;
  const fs::path sock = dir.path / "unit.sock";
  Child sim(dir.path, "sim", {VELMOR_UNIT_SIM, "--socket", sock.string(), "--pause-at", "write"});
  ASSERT_TRUE(appears(sock, 10.0));
  Child dev(dir.path, "dev", {VELMOR_DEV, "program", HEX}, {{"VELMOR_SIMULATOR", sock.string()}});
  ASSERT_TRUE(sim.shows("fault:", 60.0)) << sim.out() << sim.err();
  ASSERT_TRUE(dev.signal(SIGHUP));
  while (dev.signal_waits(SIGHUP)) std::this_thread::sleep_for(std::chrono::microseconds(200));
  ASSERT_TRUE(dev.signal(SIGHUP));
  EXPECT_EQ(dev.wait(20.0), 129) << dev.err();

  ASSERT_TRUE(sim.shows("converter released by", 10.0)) << sim.out() << sim.err();
  const std::string log = sim.out() + sim.err();
  EXPECT_EQ(count(log, "converter claimed by"), count(log, "converter released by")) << log;
  // The trace says so too, to its last line.
  std::string trace;
  for (const auto& entry : fs::directory_iterator(dir.path / "velmor-logs"))
    if (entry.path().filename().string().find("-program-") != std::string::npos) trace = read_file(entry.path());
  EXPECT_NE(trace.find("usbhid: released the cookie"), std::string::npos) << trace;

  // The next program finds the converter free.
  Child next(dir.path, "next", {VELMOR_DEV, "devices"}, {{"VELMOR_SIMULATOR", sock.string()}});
  EXPECT_EQ(next.wait(20.0), 0);
  EXPECT_NE(next.out().find("held by another program: no"), std::string::npos) << next.out();
}

}  // namespace
