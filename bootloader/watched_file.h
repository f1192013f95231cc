#pragma once
// The HEX file development mode watches and programs from: how its versions
// are told apart, whether a version is whole, and the content taken once for
// a pass, so that what is programmed is exactly what was read and a save
// made meanwhile is noticed afterwards.
//
// Threading: value types and free functions that keep no state; any thread
// may call them at once. They read the file system and only that, so one
// thread may watch a file another process is writing.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "image/image.h"

namespace msg {

// The watched file as the console tells versions apart: modification time
// and size. None while the file cannot be seen.
struct FileSignature {
  std::filesystem::file_time_type mtime{};
  std::uintmax_t size = 0;
  bool operator==(const FileSignature&) const = default;
};
std::optional<FileSignature> file_signature(const std::string& path);

// A hash of a file's content (64-bit FNV-1a). It tells two versions apart
// where their signatures cannot: a save within the file system's time
// resolution that keeps the size, as a one-byte change does.
std::uint64_t content_hash(std::string_view text);

// What one version of a HEX file is good for.
enum class HexState {
  whole,       // every record reads and the last one is the end-of-file record
  unfinished,  // no end-of-file record at the end: cut short, or still being written
  broken,      // it ends as a file should, but a record in it is malformed
  unreadable,  // missing, or it cannot be read
};
HexState hex_state(const std::optional<std::string>& text);

// One version of the file: its signature and, when it was read, its hash.
struct FileVersion {
  std::optional<FileSignature> signature;  // none: the file could not be seen
  std::optional<std::uint64_t> hash;       // none: it could not be read
  bool operator==(const FileVersion&) const = default;
};

// The content of the file taken once.
struct FileSnapshot {
  std::string path;
  std::optional<FileSignature> signature;
  std::optional<std::string> text;  // none: the file could not be read
  std::uint64_t hash = 0;           // of text

  FileVersion version() const;
  // The rows of the snapshot in [start, end], as intelhex::read_intelhex
  // gives them for the file; it raises the same errors. None when the file
  // could not be read.
  std::optional<image::ImageDict> read(std::uint32_t start, std::uint32_t end) const;
};

// Reads the file whole between two looks at its signature that agree, so
// that the signature belongs to the content read; while a build keeps
// writing, the last of a few reads is taken.
FileSnapshot take_snapshot(const std::string& path);

// Where the console's watch starts: the version the last pass was made from
// (or the last one read and refused), so that a save made since counts as a
// change, and not the file as it happens to be when the console starts.
struct WatchStart {
  FileVersion version;
  bool programmed = false;  // a pass was made from it
};

}  // namespace msg
