/*
 * Pairs a file's content with a signature that fits it, and sorts HEX text by how its parsing
 * ends. take_snapshot reads the disk once for a pass; FileSnapshot's version() and read() then
 * work from that copy alone, so later saves cannot alter their results.
 */
#include "bootloader/watched_file.h"

#include <system_error>

#include "image/intelhex.h"
#include "platform/files.h"

namespace msg {

namespace fs = std::filesystem;

std::optional<FileSignature> file_signature(const std::string& path) {
  std::error_code ec;
  FileSignature s;
  s.mtime = fs::last_write_time(path, ec);
  if (ec) return std::nullopt;
  s.size = fs::file_size(path, ec);
  if (ec) return std::nullopt;
  return s;
}

std::uint64_t content_hash(std::string_view text) {
  std::uint64_t h = 0xcbf29ce484222325ull;
  // Unsigned, because a negative char would sign-extend and flip the upper bits of h too.
  for (unsigned char c : text) {
    h ^= c;
    h *= 0x100000001b3ull;
  }
  return h;
}

HexState hex_state(const std::optional<std::string>& text) {
  if (!text) return HexState::unreadable;
  try {
    intelhex::parse_intelhex_text(*text, 0, 0xFFFFFFFF);
    return HexState::whole;
  } catch (const intelhex::MissingEndOfFile&) {
    return HexState::unfinished;
  } catch (const intelhex::HexError&) {
    return HexState::broken;
  }
}

FileVersion FileSnapshot::version() const {
  return {signature, text ? std::optional(hash) : std::nullopt};
}

std::optional<image::ImageDict> FileSnapshot::read(std::uint32_t start, std::uint32_t end) const {
  if (!text) return std::nullopt;
  return intelhex::parse_intelhex_text(*text, start, end);
}

FileSnapshot take_snapshot(const std::string& path) {
  constexpr int TRIES = 5;
  FileSnapshot snap;
  snap.path = path;
  for (int i = 0; i < TRIES; ++i) {
    const auto before = file_signature(path);
    snap.text = files::read_file(path);
    snap.signature = file_signature(path);
    // Two failed looks also agree, so a missing file ends the loop at the first try.
    if (before == snap.signature) break;
  }
  // Text without a signature is dropped: a snapshot with text always has both.
  if (!snap.signature) snap.text.reset();
  snap.hash = snap.text ? content_hash(*snap.text) : 0;
  return snap;
}

}  // namespace msg
