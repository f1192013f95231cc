#pragma once
// Small helpers shared by the image tests: a private temporary folder and a
// flat view of which byte sits at which address.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>

#include "image/image.h"
#include "platform/files.h"
#include "tests/platform/temp_dir.h"

namespace testing_image {

class TempDir {
 public:
  TempDir() : path_(testing_platform::make_temp_dir("velmor-image-")) {}
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::string file(const std::string& name) const { return (path_ / name).string(); }
  std::string write(const std::string& name, const std::string& text) const {
    const std::string p = file(name);
    if (!files::write_file(p, text)) throw std::runtime_error("cannot write " + p);
    return p;
  }

 private:
  std::filesystem::path path_;
};

// Address -> byte, rows laid in ascending start order (a later row wins).
using ByteMap = std::map<std::uint32_t, std::uint8_t>;

inline ByteMap byte_map(const image::ImageDict& dict) {
  ByteMap bytes;
  for (const auto& [start, row] : dict.sorted())
    for (std::size_t i = 0; i < row.size(); ++i) bytes[start + static_cast<std::uint32_t>(i)] = row[i];
  return bytes;
}

// Bytes that differ from one another and from their neighbours' rows.
inline std::uint8_t pattern_byte(std::uint32_t address) {
  std::uint32_t x = address * 0x9E3779B1u;
  x ^= x >> 16;
  return static_cast<std::uint8_t>(x * 0x45D9F3Bu >> 24);
}

inline image::Row pattern_row(std::uint32_t address, std::size_t length) {
  image::Row row;
  for (std::size_t i = 0; i < length; ++i) row.push_back(pattern_byte(address + static_cast<std::uint32_t>(i)));
  return row;
}

}  // namespace testing_image
