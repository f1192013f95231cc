// Several converters on one host: velmor-dev program --all, and single passes
// that each take a free converter.

#include <gtest/gtest.h>

#include <regex>
#include <set>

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
  // The converter's serial number is the unit's name unless given.
  void add(const std::string& name, std::vector<std::string> extra = {}, std::string serial = {}) {
    std::vector<std::string> args = {VELMOR_UNIT_SIM, "--socket", (sockets / (name + ".sock")).string(), "--serial",
                                     serial.empty() ? name : serial, "--flash-out", (dir.path / (name + ".hex")).string()};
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
  // The reason comes last, after the seconds, so that it pads nothing.
  EXPECT_TRUE(std::regex_search(line_of(out, "GOOD-1"), std::regex(R"(^GOOD-1  model 7051  passed +\d+\.\d s$)"))) << out;
  EXPECT_TRUE(std::regex_search(line_of(out, "HELD-2"),
                                std::regex(R"(  skipped +\d+\.\d s  held by another program \(trace in velmor-logs/)")))
      << out;
  EXPECT_TRUE(std::regex_search(line_of(out, "BAD-3"),
                                std::regex(R"(  model 7051  failed while writing +\d+\.\d s  .+ \(trace in velmor-logs/)")))
      << out;
  // Columns line up: the seconds end at one place in every line.
  std::set<std::size_t> seconds_end;
  for (const char* unit : {"GOOD-1", "HELD-2", "BAD-3"}) {
    const std::string line = line_of(out, unit);
    std::smatch m;
    ASSERT_TRUE(std::regex_search(line, m, std::regex(R"(\d s( |$))"))) << line;
    seconds_end.insert(static_cast<std::size_t>(m.position(0)));
  }
  EXPECT_EQ(seconds_end.size(), 1u) << out;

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

// Converters whose serial number is not set all report the same one: each
// unit's trace still goes into a file of its own, and the table tells them apart.
TEST(AllUnits, ConvertersThatShareASerialNumberKeepTheirTracesApart) {
  Bench bench;
  for (const char* name : {"a", "b", "c"}) bench.add(name, {}, "VSIM0001");
  auto dev = bench.dev("all", {"program", "--all", HEX});
  ASSERT_EQ(dev->wait(90), 0) << dev->err() << dev->out();
  std::vector<std::string> traces;
  for (const auto& e : fs::directory_iterator(bench.dir.path / "velmor-logs")) traces.push_back(read_file(e.path()));
  ASSERT_EQ(traces.size(), 3u);
  for (const std::string& trace : traces) {
    // One pass in each: a shared file would hold two or three.
    const auto first = trace.find("Total programming time");
    EXPECT_NE(first, std::string::npos);
    EXPECT_EQ(trace.find("Total programming time", first + 1), std::string::npos);
  }
  const std::string out = dev->out();
  std::set<std::string> names;
  const std::regex row(R"((^|\n)(VSIM0001\S*) +model 7051  passed)");
  for (std::sregex_iterator it(out.begin(), out.end(), row), end; it != end; ++it)
    names.insert((*it)[2]);
  EXPECT_EQ(names.size(), 3u) << out;
  bench.stop_all();
  for (const char* name : {"a", "b", "c"}) EXPECT_EQ(bench.differences_of(name), 0u) << name;
}

TEST(AllUnits, NoConverterIsAFailure) {
  Bench bench;
  auto dev = bench.dev("all", {"program", "--all", HEX});
  ASSERT_EQ(dev->wait(10), 1);
  EXPECT_NE(dev->err().find("no converter found"), std::string::npos);
}

}  // namespace
