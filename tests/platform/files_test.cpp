/*
 * Checks that writing a file replaces its content whole and byte for byte, and that a failed read
 * or write reports failure and leaves the folder empty.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "platform/files.h"
#include "temp_dir.h"

namespace {

TEST(Files, ReplacingLeavesOnlyTheNewFile) {
  testing_platform::TempDir dir;
  const auto path = dir.file("prog");
  ASSERT_TRUE(files::write_file(path, "old text that is longer"));
  // The explicit length of 11 keeps the bytes after the NUL; built from the bare literal, the
  // string would end at "new".
  ASSERT_TRUE(files::write_file(path, std::string("new\0bytes\r\n", 11)));
  EXPECT_EQ(files::read_file(path), std::string("new\0bytes\r\n", 11));
  int entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.path())) ++entries;
  EXPECT_EQ(entries, 1) << "no temporary file is left beside it";
}

TEST(Files, FailuresGiveNoResultAndTouchNothing) {
  testing_platform::TempDir dir;
  EXPECT_FALSE(files::write_file(dir.file("missing/prog"), "text"));
  EXPECT_FALSE(files::read_file(dir.file("missing/prog")).has_value());
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

}  // namespace
