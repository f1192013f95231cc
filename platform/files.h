#pragma once
// Whole-file reading and writing for the image tools: a file is opened, read
// or written, and closed within one call.
//
// Threading: every function may be called from any thread; two calls on the
// same file at once see each other's work as the file system orders it.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace files {

// More than any Intel HEX file can need: a full 16 MB image in 16-byte records
// with CR LF line ends takes about 48 MB.
inline constexpr std::size_t MAX_FILE_SIZE = std::size_t{64} << 20;

// The bytes of a regular file of at most `limit` bytes, or no result when it
// cannot be opened or read, is no regular file (a folder, a device such as
// /dev/zero, a FIFO) or is larger than `limit`; then `why` (when given) says
// which. The type and size are checked before anything is read, and the read
// stops at the limit, so neither an endless device nor a file that grows
// meanwhile can fill the memory, and opening a FIFO does not wait for a writer.
std::optional<std::string> read_file(const std::string& path, std::string* why = nullptr,
                                     std::size_t limit = MAX_FILE_SIZE);

// Creates or replaces `path` with `text`. The text goes to a fresh file beside
// it first, which then takes the name, so a reader never sees a half-written
// file and a failed write leaves the old one in place.
bool write_file(const std::string& path, std::string_view text);

// Appends `text` to `path` in one write to a file opened for appending
// (created when missing, with `header` first when it is empty), so that
// writers in several threads or processes never mix their lines. No result
// on success, else why it failed.
std::optional<std::string> append_file(const std::string& path, std::string_view text, std::string_view header = {});

// Whether both names lead to one existing file, through links of either kind.
bool same_file(const std::string& a, const std::string& b);

}  // namespace files
