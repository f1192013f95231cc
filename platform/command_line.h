#pragma once
// The Windows command line: a program gets one string and splits it into
// its arguments by the C runtime's rules. process::run on Windows builds
// that string here; the rules are plain text work, tested on every platform.
//
// Threading: plain functions without state, safe from any thread.

#include <string>
#include <string_view>
#include <vector>

namespace platform {

// One argument quoted so that the C runtime's splitting gives it back
// unchanged: blanks, quotes and backslashes before quotes survive.
std::string quote_argument(std::string_view argument);

// The arguments, each quoted as needed, separated by blanks.
std::string command_line(const std::vector<std::string>& argv);

}  // namespace platform
