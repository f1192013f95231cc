// velmor-hex as a developer runs it: exit status, what it prints, what it writes.

#include <gtest/gtest.h>

#include <filesystem>
#include <system_error>

#include "helpers.h"
#include "image/intelhex.h"
#include "image/module_text.h"
#include "platform/process.h"

using image::ImageDict;
using image::Row;
using testing_image::TempDir;

namespace {

// A tool that cannot be started throws instead of returning a result, so a test that expects a
// non-zero exit status cannot pass for that reason.
process::Result velmor_hex(const std::vector<std::string>& args, const process::Options& options = {}) {
  std::vector<std::string> argv{VELMOR_HEX_TOOL};
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = process::run(argv, options);
  if (!r) throw std::runtime_error("velmor-hex did not start");
  // Windows writes text lines to the console with CR LF.
  for (auto* text : {&r->out, &r->err}) std::erase(*text, '\r');
  return *r;
}

// A folder that is a git repository with one commit; git never looks above it.
struct Repo {
  // Declared first, so the folder exists before the constructor body fills in the options and runs
  // git in it.
  TempDir dir;
  std::string revision;
  process::Options options;
  Repo() {
    options.cwd = dir.path().string();
    // Set before the first git call, since git() passes these options on. The tests hand the same
    // options to velmor-hex, so it sees the same repository.
    options.env = {{"GIT_CEILING_DIRECTORIES", dir.path().parent_path().string()}};
    git({"init", "-q"});
    dir.write("README", "firmware\n");
    git({"add", "README"});
    // Name and address are given for this one command, so the commit works on a machine where git
    // has no user configured.
    git({"-c", "user.name=Velmor", "-c", "user.email=dev@velmor.invalid", "commit", "-q", "-m", "first"});
    // The output ends in a line break, which the loop below strips so that the text can be
    // compared inside quotes.
    revision = git({"rev-parse", "--short", "HEAD"});
    while (!revision.empty() && (revision.back() == '\n' || revision.back() == '\r')) revision.pop_back();
  }
  // Runs one git command in the folder and returns its output. Failure to start and a non-zero
  // status both throw, so a half-made repository never reaches a test.
  std::string git(std::vector<std::string> args) {
    args.insert(args.begin(), "git");
    auto r = process::run(args, options);
    if (!r || r->exit_status != 0) throw std::runtime_error("git failed: " + (r ? r->err : std::string()));
    return r->out;
  }
};

bool have_git() {
  // A static local: git is started once per test program and the answer is reused.
  static const bool found = process::run({"git", "--version"}).has_value();
  return found;
}

// One image for many tests. The row at 0x604 holds the identity: its bytes 51, 1 and 76 appear in
// the exported module as hw=7051, rev=1 and ver=76. It has no row at address 0, which a merge
// needs.
const ImageDict APP{{0x5F0, Row(16, 0x99)},  // below the application area: not exported
                    {0x600, {0x25, 0xEF, 0x06, 0xF0}},
                    {0x604, {51, 1, 76, 0}},
                    {0x608, Row(16, 0x11)},
                    {0x300000, {0x00, 0x28, 0x1F, 0x3C, 0x00, 0x85, 0x81, 0x00}},
                    {0xF00000, Row(16, 0x55)}};

}  // namespace

TEST(HexCliExport, WritesTheModuleOfTheApplicationRows) {
  if (!have_git()) GTEST_SKIP() << "git is not installed";
  Repo repo;
  // file order, not address order, is the order of the module
  const std::string text = ":020000040030CA\n:0800000000281F3C008581006F\n" + intelhex::write_intelhex(APP);
  // The text puts the row at 0x300000 in front and then repeats it with the rest of APP. The
  // repeated row keeps its first place, so the module must start with 3145728, which is 0x300000,
  // and go on with 1536, which is 0x600.
  const auto in = repo.dir.write("app.hex", text);
  auto r = velmor_hex({"export", in, "prog"}, repo.options);
  EXPECT_EQ(r.exit_status, 0) << r.out << r.err;
  EXPECT_EQ(r.out, in + "\n");
  auto written = files::read_file(repo.dir.file("prog"));
  ASSERT_TRUE(written);
  const std::string head = "hw=7051\nrev=1\nver=76\ngitrev='" + repo.revision + "'\nprog={3145728: [0, 40, 31, 60, 0, 133, 129, 0], 1536: ";
  // Compares the literal text only up to the second row's key; the rows themselves are checked
  // below by reading the module back.
  EXPECT_EQ(written->substr(0, head.size()), head);
  auto module = image::read_module_text(*written);
  ImageDict expected;
  // Stored first to take the first place. The loop stores it again without moving it, and leaves
  // out 0x5F0, which lies below 0x600. The order matters because comparing two ImageDicts includes
  // it.
  expected.store(0x300000, *APP.find(0x300000));
  for (const auto& [a, row] : APP.sorted())
    if (a >= 0x600) expected.store(a, row);
  EXPECT_EQ(module.prog, expected);
}

// Each case puts an old module in place, lets the export fail, and checks the status, a one-line
// reason, the untouched old module and the number of files in the folder.
TEST(HexCliExport, FailsClearlyAndLeavesTheOutputAlone) {
  if (!have_git()) GTEST_SKIP() << "git is not installed";
  Repo repo;
  TempDir elsewhere;  // no repository here
  const auto good = repo.dir.write("good.hex", intelhex::write_intelhex(APP));
  // The first row covers 0x604 with its bytes 0x600 to 0x60F, but no row begins there, and that is
  // what the identity needs.
  const auto no_identity =
      repo.dir.write("noid.hex", intelhex::write_intelhex(ImageDict{{0x600, Row(16, 1)}, {0x610, Row(16, 2)}}));
  // Two bytes where three are needed: the row is found, but it is too short.
  const auto short_identity =
      repo.dir.write("shortid.hex", intelhex::write_intelhex(ImageDict{{0x604, {51, 1}}}));
  const auto malformed = repo.dir.write("bad.hex", ":020600001234B2\n:020600001234B0\n");

  process::Options no_repo;
  no_repo.cwd = elsewhere.path().string();
  // Keeps git from finding a repository further up, in case the temporary folder lies inside one.
  no_repo.env = {{"GIT_CEILING_DIRECTORIES", elsewhere.path().parent_path().string()}};
  process::Options no_git = repo.options;
  // Works on a copy, so the other cases keep their PATH. With this one git cannot be found, while
  // the repository itself is in order.
  no_git.env.push_back({"PATH", "/nonexistent-velmor-path"});

  struct Case {
    const char* name;
    std::string input;
    process::Options options;
    std::string reason;
    bool on_stderr;
  };
  const Case cases[] = {
      {"no_row_at_604", no_identity, repo.options, "has no row that begins at 0x604", false},
      {"identity_too_short", short_identity, repo.options, "the identity needs 3", false},
      {"unreadable", repo.dir.file("absent.hex"), repo.options, "could not read " + repo.dir.file("absent.hex"), false},
      {"malformed", malformed, repo.options, "velmor-hex: " + malformed + ": Crc error (178!=176) in line 2", true},
      {"no_repository", good, no_repo, "found no revision in the working directory: fatal: not a git repository", false},
      {"no_git", good, no_git, "git could not be started", false},
  };
  for (const auto& c : cases) {
    // The tool gets the bare name "prog", which it resolves against its working directory, so the
    // check looks in that same folder.
    const std::string out = (std::filesystem::path(c.options.cwd) / "prog").string();
    files::write_file(out, "previous module");
    auto r = velmor_hex({"export", c.input, "prog"}, c.options);
    EXPECT_NE(r.exit_status, 0) << c.name;
    const std::string& shown = c.on_stderr ? r.err : r.out;
    EXPECT_NE(shown.find(c.reason), std::string::npos) << c.name << ": " << r.out << r.err;
    // One line break means one line: the reason stands alone, with no trace or second message
    // around it.
    EXPECT_EQ(std::count(shown.begin(), shown.end(), '\n'), 1) << c.name << ": " << shown;
    EXPECT_EQ(files::read_file(out), "previous module") << c.name;
    std::size_t entries = 0;
    for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(c.options.cwd)) ++entries;
    // The repository folder holds .git, README, the four .hex inputs and prog, which makes 7; the
    // other folder holds only prog. A temporary file left by a failed export would raise the
    // count.
    EXPECT_EQ(entries, c.options.cwd == repo.options.cwd ? 7u : 1u) << c.name << ": a file was left behind";
  }
}

TEST(HexCliMerge, BootloaderAtZeroWithTheWholeApplication) {
  TempDir dir;
  // The row at 0x5F0 is 14 bytes long and ends at 0x5FD, just before the two version bytes at
  // 0x5FE, which the tool prints as 2.2.
  const ImageDict boot{{0x0, {0x10, 0xEF, 0x00, 0xF0}}, {0x5F0, Row(14, 0x77)}, {0x5FE, {2, 2}}, {0x10000, {0xEE}}};
  ImageDict app = APP;
  app.store(0x0, {0x25, 0xEF, 0x06, 0xF0});  // the application's own reset jump
  const auto boot_hex = dir.write("boot.hex", intelhex::write_intelhex(boot));
  const auto app_hex = dir.write("app.hex", intelhex::write_intelhex(app));

  auto r = velmor_hex({"merge", boot_hex, app_hex, dir.file("out.hex")});
  EXPECT_EQ(r.exit_status, 0) << r.err;
  // the bootloader is read up to 0xFFFF only: the row at 0x10000 is no part of it
  EXPECT_EQ(r.out, "Bootloader version: 2.2  Start: 0x0000 AppHardware: 7051.1\n");
  auto written = intelhex::read_intelhex(dir.file("out.hex"));
  ASSERT_TRUE(written);
  // Address 0 belongs to the bootloader after the merge; the application's reset jump is looked
  // for at 0x600 on the next line.
  EXPECT_EQ(*written->find(0x0), (Row{0x10, 0xEF, 0x00, 0xF0}));
  EXPECT_EQ(*written->find(0x600), (Row{0x25, 0xEF, 0x06, 0xF0}));
  // The bootloader's 14 bytes replace the application's 16-byte row whole. Laying them over it
  // would have left two bytes of 0x99 at the end.
  EXPECT_EQ(*written->find(0x5F0), Row(14, 0x77));
  EXPECT_EQ(*written->find(0xF00000), Row(16, 0x55));  // the application is read in full
  EXPECT_FALSE(written->contains(0x10000));
  // The application has seven rows here, the six of APP and the one at 0, so eight are expected.
  EXPECT_EQ(written->size(), app.size() + 1);  // only 0x5FE is new; 0x0, 0x5F0 and 0x600 were replaced
}

TEST(HexCliMerge, FailuresGiveAReasonAndNoOutput) {
  TempDir dir;
  const auto boot_hex = dir.write("boot.hex", intelhex::write_intelhex(ImageDict{{0x0, {1, 2}}, {0x5FE, {2, 2}}}));
  const auto app_hex = dir.write("app.hex", intelhex::write_intelhex(APP));  // no row at 0
  // The second record has 11 digits, so its last byte is incomplete.
  const auto bad_hex = dir.write("bad.hex", ":020000040000FA\n:02060000123\n:00000001FF\n");
  // A line without its record mark: an editor's stray character, or a cut line.
  const auto unmarked_hex = dir.write("unmarked.hex", ":020000040000FA\n;020600001234B2\n");
  // The application cut short after its first records: never merged as if whole.
  const auto cut_hex = dir.write("cut.hex", intelhex::write_intelhex(APP).substr(0, 40));
  struct Case {
    const char* name;
    // Holds the two inputs only; the loop puts "merge" in front and the output path behind.
    std::vector<std::string> args;
    std::string reason;
    bool on_stderr;
  };
  std::vector<Case> cases{
      {"app_without_reset_row", {boot_hex, app_hex}, "no row at address 0 (its reset jump)", false},
      {"missing_bootloader", {dir.file("absent.hex"), app_hex}, "velmor-hex: could not read " + dir.file("absent.hex"), true},
      {"malformed_application", {boot_hex, bad_hex}, "velmor-hex: " + bad_hex + ": Odd number of hexadecimal digits (02060000123) in line 2", true},
      {"unmarked_line", {boot_hex, unmarked_hex},
       "velmor-hex: " + unmarked_hex + ": The line does not start with the record mark ':' (;020600001234B2) in line 2", true},
      {"cut_application", {boot_hex, cut_hex}, "velmor-hex: " + cut_hex + ": No end-of-file record (:00000001FF) at the end", true},
  };
#ifndef _WIN32
  // Reading /dev/zero would never come to an end, so the tool has to refuse it by its kind before
  // reading.
  cases.push_back({"device_as_application", {boot_hex, "/dev/zero"},
                   "velmor-hex: could not read /dev/zero: it is a device, FIFO or socket, not a regular file", true});
#endif
  for (const auto& c : cases) {
    std::vector<std::string> args{"merge"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    args.push_back(dir.file("out.hex"));
    auto r = velmor_hex(args);
    EXPECT_EQ(r.exit_status, 1) << c.name;
    EXPECT_NE((c.on_stderr ? r.err : r.out).find(c.reason), std::string::npos) << c.name << ": " << r.out << r.err;
    // The cases share one output name, and none may create it. A file left by one case would make
    // the later ones fail too.
    EXPECT_FALSE(std::filesystem::exists(dir.file("out.hex"))) << c.name;
  }
}

// Covers the same path given twice and two other names for the same file, a symbolic and a hard
// link. Comparing path texts would miss the links, and writing through them would destroy the
// input.
TEST(HexCli, RefusesToWriteOverAnInput) {
  TempDir dir;
  const std::string boot_text = intelhex::write_intelhex(ImageDict{{0x0, {1, 2}}, {0x5FE, {2, 2}}});
  const std::string app_text = intelhex::write_intelhex(APP);
  const auto boot_hex = dir.write("boot.hex", boot_text);
  const auto app_hex = dir.write("app.hex", app_text);
  std::error_code no_links;
  std::filesystem::create_symlink(app_hex, dir.file("app-link.hex"), no_links);
  // Some systems or accounts may not create symbolic links; the test is then skipped, not failed.
  if (no_links) GTEST_SKIP() << "this system makes no symbolic links: " << no_links.message();
  std::filesystem::create_hard_link(boot_hex, dir.file("boot-hard.hex"));
  struct Case {
    std::vector<std::string> args;
    std::string said;
  };
  const Case cases[] = {
      {{"export", app_hex, app_hex}, app_hex + " is the input file " + app_hex},
      {{"export", app_hex, dir.file("app-link.hex")}, dir.file("app-link.hex") + " is the input file " + app_hex},
      {{"merge", boot_hex, app_hex, dir.file("app-link.hex")}, " is the input file " + app_hex},
      {{"merge", boot_hex, app_hex, dir.file("boot-hard.hex")}, " is the input file " + boot_hex},
  };
  for (const auto& c : cases) {
    auto r = velmor_hex(c.args);
    EXPECT_EQ(r.exit_status, 1) << c.args.back();
    EXPECT_NE(r.err.find(c.said), std::string::npos) << r.err;
    // Both inputs are read back after each case, because an exit status of 1 alone would not show
    // that nothing was written.
    EXPECT_EQ(files::read_file(app_hex), app_text);
    EXPECT_EQ(files::read_file(boot_hex), boot_text);
  }
}

TEST(HexCliPrint, ListsEveryRowOfTheFile) {
  TempDir dir;
  // The file gives 0x300000 before 0x600, while the output below lists rows by ascending address,
  // with six digits each.
  const auto in = dir.write("in.hex", ":020000040030CA\n:010000000FF0\n:020000040000FA\n:020600001234B2\n:00000001FF\n");
  auto r = velmor_hex({"print", in});
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(r.out, "000600 1234\n300000 0F\n");
}

TEST(HexCli, HelpAndUsage) {
  for (const char* sub : {"export", "merge", "print"}) {
    auto r = velmor_hex({sub, "--help"});
    EXPECT_EQ(r.exit_status, 0) << sub;
    EXPECT_NE(r.out.find(sub), std::string::npos) << r.out;
  }
  // usage errors end with 2 and CLI11's message
  const std::vector<std::vector<std::string>> usage_errors = {
      {}, {"merge", "only-one.hex"}, {"print", "a.hex", "b.hex"}, {"frobnicate"}, {"export", "--no-such-flag", "a", "b"}};
  for (const auto& args : usage_errors) {
    auto r = velmor_hex(args);
    // Status 2 marks a wrong command line, apart from the 1 that the merge tests expect when the
    // work itself fails.
    EXPECT_EQ(r.exit_status, 2) << ::testing::PrintToString(args);
    EXPECT_NE(r.err.find("Run with --help for more information."), std::string::npos) << r.err;
  }
}
