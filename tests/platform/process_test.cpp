/*
 * Runs a helper program through process::run and compares its exit status and two captured streams
 * with what the chosen mode of the helper prints. The quoting rules are checked first as plain
 * string functions, then end to end by arguments the helper prints back. Tests that need the
 * helper go through child(), which turns a failed start into an exception, so they can read the
 * result's fields directly.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/command_line.h"
#include "platform/files.h"
#include "platform/process.h"
#include "temp_dir.h"

namespace {

// Text written by the child, with Windows' CR LF line ends made plain.
std::string plain(std::string text) {
  text.erase(std::remove(text.begin(), text.end(), '\r'), text.end());
  return text;
}

process::Result child(std::vector<std::string> args, const process::Options& options = {}) {
  args.insert(args.begin(), PLATFORM_TEST_CHILD);
  auto r = process::run(args, options);
  if (!r) throw std::runtime_error("the child did not start");
  return *r;
}

TEST(CommandLine, QuotesOnlyWhatTheRuntimeWouldSplitOrUnescape) {
  struct Case {
    const char* argument;
    const char* quoted;
  };
  // Backslashes double only where a quote follows, the closing one included: the two in the last
  // case become four, plus one that escapes the quote itself.
  const Case cases[] = {
      {"plain", "plain"},
      {R"(C:\dir\file.hex)", R"(C:\dir\file.hex)"},
      {"", R"("")"},
      {"two words", R"("two words")"},
      {R"(say "hi")", R"("say \"hi\"")"},
      {R"(dir with\)", R"("dir with\\")"},
      {R"(a\\"b)", R"("a\\\\\"b")"},
  };
  for (const auto& c : cases) EXPECT_EQ(platform::quote_argument(c.argument), c.quoted) << c.argument;
  EXPECT_EQ(platform::command_line({"git", "rev-parse", "a b"}), R"(git rev-parse "a b")");
}

TEST(Process, ArgumentsArriveUnchanged) {
  const std::vector<std::string> args = {"plain", "two words", "", R"(say "hi")", R"(dir with\)",
                                         R"(a\\"b)", "tab\there", R"(C:\x\y)"};
  std::vector<std::string> argv = {"args"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = child(argv);
  std::string expected;
  // The child ends each argument with a newline, so the empty one must show up as a blank line.
  for (const auto& a : args) expected += a + "\n";
  EXPECT_EQ(plain(r.out), expected);
  EXPECT_EQ(r.exit_status, 0);
}

TEST(Process, ExitStatusAndBothStreamsApart) {
  auto r = child({"exit", "3"});
  EXPECT_EQ(r.exit_status, 3);
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.out, "out");
  EXPECT_EQ(r.err, "err");
}

TEST(Process, EnvironmentSetAndUnsetForTheChildOnly) {
  process::Options set;
  set.env = {{"VELMOR_PLATFORM_TEST", "a value"}};
  EXPECT_EQ(child({"env", "VELMOR_PLATFORM_TEST"}, set).out, "a value");
  process::Options unset;
  // An empty value removes the variable; had it been set to empty text, the child would print
  // nothing.
  unset.env = {{"PATH", ""}};
  EXPECT_EQ(child({"env", "PATH"}, unset).out, "<unset>");
  EXPECT_NE(child({"env", "PATH"}).out, "<unset>");
}

// The child would sleep far longer than this test may run, so a run that
// waited for it instead of ending it fails by the test's own time limit.
TEST(Process, ChildPastItsTimeIsEnded) {
  process::Options options;
  options.timeout = 0.3;
  auto r = child({"sleep", "3600"}, options);
  EXPECT_TRUE(r.timed_out);
  EXPECT_EQ(r.exit_status, -1);
  // The child prints only after its sleep, so text here would mean it ran on past the limit.
  EXPECT_EQ(r.out, "");
}

TEST(Process, MissingProgramIsNoResult) {
  EXPECT_FALSE(process::run({"velmor-no-such-program-here"}).has_value());
  EXPECT_FALSE(process::run({}).has_value());
}

TEST(Output, StreamsGoToTheirFilesAndAnUnopenableOneStaysPut) {
  testing_platform::TempDir dir;
  auto r = child({"redirect", dir.file("out.txt"), dir.file("err.txt")});
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(files::read_file(dir.file("out.txt")), "out");
  EXPECT_EQ(files::read_file(dir.file("err.txt")), "err");

  // The folder "missing" does not exist, so stdout stays on the stream the parent captures, while
  // stderr still goes to its file.
  auto kept = child({"redirect", dir.file("missing/out.txt"), dir.file("err2.txt")});
  EXPECT_EQ(kept.out, "out");
  EXPECT_EQ(kept.err, "");
  EXPECT_EQ(files::read_file(dir.file("err2.txt")), "err");
}

}  // namespace
