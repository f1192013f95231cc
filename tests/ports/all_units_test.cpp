// Several converters on one host: velmor-dev program --all, and single passes
// that each take a free converter.

#include <gtest/gtest.h>

#include <regex>

#include "tests/ports/child.h"

namespace {

using namespace ports_test;

// A 1 KB application for model 7051: what several units make of a pass shows
// as well as with the full firmware, in a fraction of the time.
const std::string HEX = VELMOR_SOURCE_DIR "/tests/commands/data/small.hex";

// One velmor-unit-sim per converter, each with its own socket in one folder.
struct Bench {
  TempDir dir;
  fs::path sockets = dir.path / "units";
  std::vector<std::unique_ptr<Child>> sims;

  Bench() { fs::create_directories(sockets); }
  void add(const std::string& name, std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {VELMOR_UNIT_SIM, "--socket", (sockets / (name + ".sock")).string(), "--serial",
                                     name, "--flash-out", (dir.path / (name + ".hex")).string()};
    args.insert(args.end(), extra.begin(), extra.end());
    sims.push_back(std::make_unique<Child>(dir.path, "sim-" + name, args));
    EXPECT_TRUE(appears(sockets / (name + ".sock"), 5.0));
  }
  std::unique_ptr<Child> dev(const std::string& name, std::vector<std::string> args) {
    args.insert(args.begin(), VELMOR_DEV);
    return std::make_unique<Child>(dir.path, name, std::move(args),
                                   std::map<std::string, std::string>{{"VELMOR_SIMULATOR", sockets.string()}});
  }
  void stop_all() {
    for (auto& s : sims) EXPECT_EQ(s->stop(), 0);
  }
  std::size_t differences_of(const std::string& name) { return differences(HEX, dir.path / (name + ".hex")); }
};

std::string line_of(const std::string& out, const std::string& unit) {
  std::smatch m;
  if (std::regex_search(out, m, std::regex("(^|\n)(" + unit + " [^\n]*)"))) return m[2];
  return {};
}

TEST(AllUnits, ProgramsEveryFreeConverterAndSaysHowEachEnded) {
  Bench bench;
  bench.add("GOOD-1");
  bench.add("HELD-2", {"--held-by", "1,2,3,4"});
  bench.add("BAD-3", {"--refuse-write", "1000"});
  auto dev = bench.dev("all", {"program", "--all", HEX});
  ASSERT_EQ(dev->wait(90), 1) << dev->err() << dev->out();  // not every unit passed
  const std::string out = dev->out();
  EXPECT_TRUE(std::regex_search(line_of(out, "GOOD-1"), std::regex(R"(model 7051 +passed +\d+\.\d s$)"))) << out;
  EXPECT_TRUE(std::regex_search(line_of(out, "HELD-2"), std::regex(R"(skipped: held by another program)"))) << out;
  EXPECT_TRUE(std::regex_search(line_of(out, "BAD-3"), std::regex(R"(model 7051 +failed while writing)"))) << out;

  // Each unit's trace in its own file, with nothing of the others in it.
  std::map<std::string, std::string> logs;
  for (const auto& e : fs::directory_iterator(bench.dir.path / "velmor-logs"))
    for (const char* unit : {"GOOD-1", "HELD-2", "BAD-3"})
      if (e.path().filename().string().find(unit) != std::string::npos) logs[unit] = read_file(e.path());
  ASSERT_EQ(logs.size(), 3u);
  EXPECT_NE(logs["GOOD-1"].find("Total programming time"), std::string::npos);
  EXPECT_EQ(logs["BAD-3"].find("Total programming time"), std::string::npos);
  EXPECT_NE(logs["HELD-2"].find("received other cookie"), std::string::npos);
  EXPECT_EQ(logs["HELD-2"].find("cmd_"), std::string::npos);

  bench.stop_all();
  EXPECT_EQ(bench.differences_of("GOOD-1"), 0u);
  EXPECT_NE(bench.differences_of("HELD-2"), 0u);  // never touched
}

TEST(AllUnits, ExitsZeroWhenEveryUnitPassed) {
  Bench bench;
  bench.add("U-1");
  bench.add("U-2");
  auto dev = bench.dev("all", {"program", "--all", HEX});
  ASSERT_EQ(dev->wait(90), 0) << dev->err() << dev->out();
  bench.stop_all();
  EXPECT_EQ(bench.differences_of("U-1"), 0u);
  EXPECT_EQ(bench.differences_of("U-2"), 0u);
}

// Two programs started together both try the first converter; the one whose
// claim fails moves on to the next free one, as two upgrade windows on one
// host do.
TEST(AllUnits, TwoProgramsAtOnceEachTakeADifferentFreeConverter) {
  Bench bench;
  bench.add("A-1");
  bench.add("B-2");
  auto first = bench.dev("first", {"program", HEX});
  auto second = bench.dev("second", {"program", HEX});
  EXPECT_EQ(first->wait(90), 0) << first->err();
  EXPECT_EQ(second->wait(90), 0) << second->err();
  bench.stop_all();
  EXPECT_EQ(bench.differences_of("A-1"), 0u);
  EXPECT_EQ(bench.differences_of("B-2"), 0u);
}

TEST(AllUnits, NoConverterIsAFailure) {
  Bench bench;
  auto dev = bench.dev("all", {"program", "--all", HEX});
  ASSERT_EQ(dev->wait(10), 1);
  EXPECT_NE(dev->err().find("no converter found"), std::string::npos);
}

}  // namespace
