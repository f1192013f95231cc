// The tools read a file named /data/app.hex as a file, although CLI11 on
// Windows would otherwise take it for the option "/data/app.hex".

#include <gtest/gtest.h>

#include <CLI/CLI.hpp>

#include <string>

#include "tools/common/plain_paths.h"

namespace {

// A tree shaped like the tools': a command with a file, one nested deeper,
// one with an option group, and Windows' way of reading '/' switched on
// everywhere, as it is there by default.
struct Tree {
  CLI::App app{"tree"};
  std::string file, nested_file, grouped_file;
  int level = 0;
  Tree() {
    app.allow_windows_style_options(true);
    app.add_subcommand("print")->add_option("FILE", file)->required();
    auto* outer = app.add_subcommand("console");
    outer->add_subcommand("send")->add_option("FILE", nested_file)->required();
    auto* grouped = app.add_subcommand("program");
    grouped->add_option("FILE", grouped_file);
    grouped->add_option_group("speed")->add_option("--level", level);
  }
};

TEST(PlainPaths, AnArgumentStartingWithSlashIsAFileInEveryCommand) {
  struct Case {
    std::string line;
    std::string Tree::*into;
  } cases[] = {
      {"print /data/app.hex", &Tree::file},
      {"console send /data/app.hex", &Tree::nested_file},
      {"program --level 2 /data/app.hex", &Tree::grouped_file},
  };
  for (const auto& c : cases) {
    Tree plain;
    tools::paths_may_start_with_slash(plain.app);
    ASSERT_NO_THROW(plain.app.parse(c.line)) << c.line;
    EXPECT_EQ(plain.*c.into, "/data/app.hex") << c.line;

    // What the fault looks like: the path is taken for an option nobody has.
    Tree windows;
    EXPECT_THROW(windows.app.parse(c.line), CLI::ParseError) << c.line;
  }
}

}  // namespace
