#pragma once
// velmor-dev's log console commands: "develop FILE.hex" (the console, and a
// new pass whenever the file changes or on Esc) and "console" (the console
// alone).
//
// Threading: the subcommands are added and run on the program's main thread;
// the console and its passes run there too.

#include <CLI/CLI.hpp>

#include <functional>
#include <vector>

#include "util/stop_token.h"

namespace dev {

struct Subcommand {
  CLI::App* app;
  std::function<int()> run;  // the program's exit status
};

// Adds both subcommands to `app`; after parsing, run the one that was given.
// Their links end on `stop`, the program's.
std::vector<Subcommand> add_console_commands(CLI::App& app, util::StopToken stop);

}  // namespace dev
