#pragma once
// Whole-file reading and writing for the image tools: a file is opened, read
// or written, and closed within one call.

#include <optional>
#include <string>
#include <string_view>

namespace files {

// The bytes of a file, or no result when it cannot be opened or read.
std::optional<std::string> read_file(const std::string& path);

// Creates or replaces `path` with `text`. The text goes to a fresh file beside
// it first, which then takes the name, so a reader never sees a half-written
// file and a failed write leaves the old one in place.
bool write_file(const std::string& path, std::string_view text);

}  // namespace files
