#pragma once
// Replacing the program's standard output and standard error by files, for a
// packaged program that has no console. Call it on the main thread before
// other threads write to either stream.
//
// Threading: main thread only, before any other thread starts writing.

#include <filesystem>

namespace platform {

// Replaces standard output and standard error by the two files, in this
// order, each written from empty. A file that cannot be opened leaves its
// stream as it was, without a message.
void redirect_output(const std::filesystem::path& out, const std::filesystem::path& err);

}  // namespace platform
