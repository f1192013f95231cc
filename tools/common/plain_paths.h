#pragma once
// CLI11 on Windows takes an argument that starts with '/' for an option
// ("/name" as "--name"), so a file given as /data/app.hex would be refused as
// an unknown option. The tools' options all start with '-': every command of
// the tree reads such an argument as the path it is, on every system.
//
// Threading: call it on the thread that builds and parses the command line,
// before anything else uses the tree.
#include <CLI/CLI.hpp>

namespace tools {

// Call once the whole tree of commands is built.
inline void paths_may_start_with_slash(CLI::App& app) {
  app.allow_windows_style_options(false);
  for (CLI::App* sub : app.get_subcommands([](CLI::App*) { return true; })) paths_may_start_with_slash(*sub);
}

}  // namespace tools
