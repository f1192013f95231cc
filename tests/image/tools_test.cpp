/*
 * Checks the helpers that encode jumps, read a bootloader's version, merge a bootloader into an
 * application and list memory. The two merges build on the others: they take the version from the
 * bootloader's highest bytes, and the merge for a bootloader at the top writes a jump of the kind
 * tested first. Both change the application dictionary they are given, so the tests look at that
 * dictionary as well as at the returned result. Trace output is captured around the calls and
 * compared as text.
 */
#include <gtest/gtest.h>

#include "image/tools.h"
#include "util/trace.h"

using image::ImageDict;
using image::Row;

TEST(CalculateGoto, EncodesPic18Jumps) {
  struct Case {
    std::uint32_t address;
    Row bytes;
  };
  // A jump stores the word address, half the byte address: low byte, 0xEF, middle byte, then 0xF0
  // with the top four bits. For 0xF802 the word address is 0x7C01, which gives 01 EF 7C F0.
  const Case cases[] = {
      {0xF802, {0x01, 0xEF, 0x7C, 0xF0}},
      {0x600, {0x00, 0xEF, 0x03, 0xF0}},
      {0x0, {0x00, 0xEF, 0x00, 0xF0}},
      {0x1FFFFE, {0xFF, 0xEF, 0xFF, 0xFF}},  // the top of the 2 MB program space
      {0x0C4B, {0x25, 0xEF, 0x06, 0xF0}},    // odd byte addresses fall to the word
  };
  for (const auto& c : cases) EXPECT_EQ(intelhex::calculate_goto(c.address), c.bytes) << std::hex << c.address;
}

TEST(SwapBytes, ExchangesPairsAndDropsAnOddByte) {
  EXPECT_EQ(intelhex::_swap_bytes({1, 2, 3, 4}), (Row{2, 1, 4, 3}));
  EXPECT_EQ(intelhex::_swap_bytes({1, 2, 3}), (Row{2, 1}));
  EXPECT_EQ(intelhex::_swap_bytes({}), Row{});
}

TEST(BootloaderVersion, LastTwoBytesInAddressOrder) {
  struct Case {
    const char* name;
    ImageDict boot;
    std::optional<std::pair<int, int>> version;
  };
  // Address order decides, not the order of storing. When the last row has one byte, the major
  // number is the final byte of the row before it, even across a gap: 0x5F0 ends in 3 and 0x5FF
  // holds 1, giving 3.1. An empty last row gives no version, whatever precedes it.
  const Case cases[] = {
      {"last_row_two_bytes", {{0x5FE, {2, 2}}, {0x0, {1, 2, 3}}}, std::pair{2, 2}},
      {"last_row_one_byte", {{0x5FF, {1}}, {0x5F0, {9, 3}}}, std::pair{3, 1}},
      {"single_long_row", {{0x0, {7, 8, 3, 1}}}, std::pair{3, 1}},
      {"empty_image", {}, std::nullopt},
      {"single_one_byte_row", {{0x0, {1}}}, std::nullopt},
      {"empty_last_row", {{0x0, {1, 2}}, {0x10, {}}}, std::nullopt},
      {"one_byte_after_empty_row", {{0x0, {}}, {0x10, {4}}}, std::nullopt},
  };
  for (const auto& c : cases) {
    auto v = intelhex::bootloader_version(c.boot);
    // Fatal on a mismatch, so the expected version is dereferenced below only when it exists.
    ASSERT_EQ(v.has_value(), c.version.has_value()) << c.name;
    if (v) {
      EXPECT_EQ(std::pair(v->major, v->minor), *c.version) << c.name;
    }
  }
}

namespace {

// The row at 0 is a jump to 0x0C4A with two more bytes behind it, which shows whether a merge
// moves the whole row or just the four bytes of the jump.
ImageDict application() {
  return ImageDict{{0x0, {0x25, 0xEF, 0x06, 0xF0, 0xAA, 0xBB}},
                   {0x604, {51, 1, 76, 0}},
                   {0x608, Row(16, 0x11)},
                   {0x300000, Row(8, 0x22)}};
}

}  // namespace

TEST(MergeAtAddressZero, MovesTheResetJumpAndLaysTheBootloaderOver) {
  const ImageDict boot{{0x0, {0x10, 0xEF, 0x00, 0xF0}}, {0x20, Row(16, 0x33)}, {0x5FE, {3, 1}}};
  ImageDict app = application();
  trace::Capture cap;
  auto merged = intelhex::merge_hexfile_bootloader_at_address_zero(app, boot);
  ASSERT_TRUE(merged);
  EXPECT_EQ(*merged, app);  // the application dictionary itself is the result
  EXPECT_EQ(cap.text(), "Bootloader version: 3.1  Start: 0x0000 AppHardware: 7051.1\n");

  const ImageDict expected{{0x0, {0x10, 0xEF, 0x00, 0xF0}},  // the bootloader's row replaces the reset jump in place
                           {0x604, {51, 1, 76, 0}},
                           {0x608, Row(16, 0x11)},
                           {0x300000, Row(8, 0x22)},
                           {0x600, {0x25, 0xEF, 0x06, 0xF0, 0xAA, 0xBB}},  // whatever its length
                           {0x20, Row(16, 0x33)},
                           {0x5FE, {3, 1}}};
  EXPECT_EQ(app, expected);
}

TEST(MergeTop, RedirectsTheResetToTheBootloaderAndKeepsTheOldJumpBelowIt) {
  const ImageDict boot{{0xF800, {0xAA, 0xBB}}, {0xF802, Row(16, 0x44)}, {0xFFFE, {2, 2}}};
  ImageDict app = application();
  trace::Capture cap;
  auto merged = intelhex::merge_hexfile(app, boot);
  ASSERT_TRUE(merged);
  EXPECT_EQ(cap.text(), "Bootloader version: 2.2  Start: 0xf800\n");
  // The jump goes to 0xF802, two bytes past the bootloader's lowest address 0xF800.
  EXPECT_EQ(*app.find(0x0), (Row{0x01, 0xEF, 0x7C, 0xF0}));
  // The old reset row is now keyed four bytes, the length of one jump, below 0xF800.
  EXPECT_EQ(*app.find(0xF7FC), (Row{0x25, 0xEF, 0x06, 0xF0, 0xAA, 0xBB}));
  EXPECT_EQ(*app.find(0xF802), Row(16, 0x44));
  EXPECT_EQ(*app.find(0x604), (Row{51, 1, 76, 0}));
  // Four application rows, three from the bootloader and the one moved row.
  EXPECT_EQ(app.size(), 8u);
}

TEST(Merges, RefuseWhatTheyCannotMergeAndLeaveTheApplicationAlone) {
  // Carries a valid version, so the cases using it get past that check and fail on the
  // application's rows instead.
  const ImageDict good_boot{{0x0, {1, 2}}, {0x5FE, {3, 1}}};
  struct Case {
    const char* name;
    ImageDict app;
    ImageDict boot;
    bool at_zero;
    const char* reason;
  };
  const Case cases[] = {
      {"no_version", application(), {{0x0, {1}}}, true, "too short to carry its version"},
      {"no_bootloader", application(), {}, false, "too short to carry its version"},
      {"no_reset_row", {{0x604, {51, 1, 76, 0}}}, good_boot, true, "no row at address 0"},
      {"no_identity_row", {{0x0, {1, 2, 3, 4}}}, good_boot, true, "no identity row at 0x604"},
      {"short_identity_row", {{0x0, {1, 2, 3, 4}}, {0x604, {51}}}, good_boot, true, "no identity row at 0x604"},
      {"top_no_reset_row", {{0x604, {51, 1, 76, 0}}}, {{0xF800, {3, 1}}}, false, "no row at address 0"},
  };
  for (const auto& c : cases) {
    // A fresh copy for each case, since a merge works in place; comparing it with c.app afterwards
    // shows that a refusal changed nothing.
    ImageDict app = c.app;
    trace::Capture cap;
    auto merged = c.at_zero ? intelhex::merge_hexfile_bootloader_at_address_zero(app, c.boot)
                            : intelhex::merge_hexfile(app, c.boot);
    EXPECT_FALSE(merged) << c.name;
    EXPECT_EQ(app, c.app) << c.name;
    EXPECT_TRUE(cap.contains(c.reason)) << c.name << ": " << cap.text();
  }
}

TEST(PrintMemory, ListsRowsInAddressOrder) {
  const ImageDict d{{0x300000, {0x0F}}, {0x600, {0x12, 0x34}}, {0x604, {}}};
  trace::Capture cap;
  const ImageDict& same = intelhex::print_memory(d);
  // Compares addresses, because the function must hand back its own argument and not a copy.
  EXPECT_EQ(&same, &d);
  // Addresses are padded to six digits, and an empty row still gets its line, with the separating
  // space.
  EXPECT_EQ(cap.text(), "000600 1234\n000604 \n300000 0F\n");
}
