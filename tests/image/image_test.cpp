/*
 * Checks the ordered dictionary of image rows and its conversion into a flat 64 KB memory image. A
 * dictionary keeps its rows in the order they were first stored, while the conversion lays them by
 * ascending start address, so the order of storing must not change the image. The table of cases
 * compares the whole memory, with 0xFF wherever no row put a byte, and the count of bytes taken.
 * Two further tests cover rows stored in reverse and an area with bounds given by the caller.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "image/image.h"

using image::ImageDict;
using image::Row;

TEST(ImageDict, KeepsFirstInsertionOrderAndReplacesInPlace) {
  ImageDict d;
  d.store(0x700, {1});
  d.store(0x600, {2, 3});
  d.store(0x300000, {4});
  d.store(0x600, {9});  // replaces, keeps its second place

  ASSERT_EQ(d.size(), 3u);
  const std::vector<image::Entry> expected_order{{0x700, {1}}, {0x600, {9}}, {0x300000, {4}}};
  EXPECT_EQ(d.entries(), expected_order);
  // sorted() orders by address and leaves the stored order as it was; both views show the replaced
  // bytes.
  const std::vector<image::Entry> expected_sorted{{0x600, {9}}, {0x700, {1}}, {0x300000, {4}}};
  EXPECT_EQ(d.sorted(), expected_sorted);
  ASSERT_NE(d.find(0x600), nullptr);
  EXPECT_EQ(*d.find(0x600), Row{9});
  // The lookup goes by a row's start address, and no row starts at 0x601.
  EXPECT_EQ(d.find(0x601), nullptr);

  // Equality sees the order, because the order is what the module text shows.
  EXPECT_EQ(d, (ImageDict{{0x700, {1}}, {0x600, {9}}, {0x300000, {4}}}));
  EXPECT_NE(d, (ImageDict{{0x600, {9}}, {0x700, {1}}, {0x300000, {4}}}));
}

struct LayCase {
  const char* name;
  ImageDict dict;
  // Bytes taken from the rows, not bytes covered in memory: where two rows overlap, the shared
  // bytes count for both.
  std::size_t appsize;
  // Must name each byte the rows leave in memory, since any address missing here is expected to
  // hold 0xFF.
  std::vector<std::pair<std::uint32_t, std::uint8_t>> expect;  // address, byte
};

class ConvertDictToMemory : public ::testing::TestWithParam<LayCase> {};

TEST_P(ConvertDictToMemory, LaysRowsAndCountsThem) {
  const LayCase& c = GetParam();
  const ImageDict before = c.dict;
  auto m = image::convert_dict_to_memory(c.dict);
  // Stops the test on a wrong size, because the loop below indexes the memory up to 0xFFFF.
  ASSERT_EQ(m.memory.size(), 0x10000u);
  EXPECT_EQ(m.appsize, c.appsize);
  std::vector<std::uint8_t> expected(0x10000, 0xFF);
  for (auto [a, b] : c.expect) expected[a] = b;
  // ASSERT ends the test at the first wrong byte; EXPECT could print up to 65536 failures.
  for (std::size_t a = 0; a < expected.size(); ++a) ASSERT_EQ(m.memory[a], expected[a]) << "at " << std::hex << a;
  EXPECT_EQ(c.dict, before);
}

// The counts follow from the rows. In the row from below, 12 bytes start at 0x5F8, so 8 fall short
// of 0x600 and 4 are taken, which with the 4 at 0x604 makes 8. In the overlap case 16 and 4 make
// 20 although only 16 addresses are filled. In the clipped case 2 of 4 bytes fit, and the one at
// 0x600 makes 3.
INSTANTIATE_TEST_SUITE_P(
    Cases, ConvertDictToMemory,
    ::testing::Values(
        LayCase{"empty", {}, 0, {}},
        LayCase{"top_row_reaches_ffff",
                {{0xFFF0, Row(16, 0xA5)}},
                16,
                {{0xFFF0, 0xA5}, {0xFFF1, 0xA5}, {0xFFF2, 0xA5}, {0xFFF3, 0xA5}, {0xFFF4, 0xA5}, {0xFFF5, 0xA5},
                 {0xFFF6, 0xA5}, {0xFFF7, 0xA5}, {0xFFF8, 0xA5}, {0xFFF9, 0xA5}, {0xFFFA, 0xA5}, {0xFFFB, 0xA5},
                 {0xFFFC, 0xA5}, {0xFFFD, 0xA5}, {0xFFFE, 0xA5}, {0xFFFF, 0xA5}}},
        // Starts below the area: its bytes from 0x600 up are taken (here the
        // entry jump), the ones below are not.
        LayCase{"row_from_below_gives_its_part_in_the_area",
                {{0x5F8, {1, 2, 3, 4, 5, 6, 7, 8, 0x25, 0xEF, 0x06, 0xF0}}, {0x604, {51, 1, 76, 0}}},
                8,
                {{0x600, 0x25}, {0x601, 0xEF}, {0x602, 0x06}, {0x603, 0xF0}, {0x604, 51}, {0x605, 1}, {0x606, 76}, {0x607, 0}}},
        LayCase{"row_ending_at_the_area_gives_nothing", {{0x5F0, Row(16, 0x11)}, {0x608, {1}}}, 1, {{0x608, 1}}},
        LayCase{"configuration_row_is_not_taken", {{0x600, {1, 2}}, {0x300000, Row(8, 0)}}, 2, {{0x600, 1}, {0x601, 2}}},
        // The higher start wins on overlap, and overlapping bytes count twice.
        LayCase{"higher_start_wins_overlap",
                {{0x604, {51, 1, 76, 0}}, {0x600, Row(16, 0xEE)}},
                20,
                {{0x600, 0xEE}, {0x601, 0xEE}, {0x602, 0xEE}, {0x603, 0xEE}, {0x604, 51}, {0x605, 1}, {0x606, 76},
                 {0x607, 0}, {0x608, 0xEE}, {0x609, 0xEE}, {0x60A, 0xEE}, {0x60B, 0xEE}, {0x60C, 0xEE}, {0x60D, 0xEE},
                 {0x60E, 0xEE}, {0x60F, 0xEE}}},
        // A row running past 0xFFFF keeps to the memory image: only the bytes
        // that land in it are taken and counted.
        LayCase{"row_past_ffff_is_clipped", {{0xFFFE, {7, 8, 9, 10}}, {0x600, {1}}}, 3, {{0x600, 1}, {0xFFFE, 7}, {0xFFFF, 8}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ConvertDictToMemoryOrder, DescendingStoreGivesTheSameImage) {
  ImageDict ascending, descending;
  std::vector<std::uint32_t> starts;
  for (std::uint32_t a = 0x600; a < 0x900; a += 12) starts.push_back(a);  // 16-byte rows overlap by 4
  // Each row is filled with the low byte of its start address, so neighbours differ: 0x00 from
  // 0x600, 0x0C from 0x60C. The four shared bytes therefore show which row won.
  for (auto a : starts) ascending.store(a, Row(16, static_cast<std::uint8_t>(a)));
  std::reverse(starts.begin(), starts.end());
  for (auto a : starts) descending.store(a, Row(16, static_cast<std::uint8_t>(a)));
  auto up = image::convert_dict_to_memory(ascending);
  auto down = image::convert_dict_to_memory(descending);
  EXPECT_EQ(up.memory, down.memory);
  EXPECT_EQ(up.appsize, down.appsize);
}

// Both bounds belong to the area. The row at 0x5FF gives only its second byte, 3, and the row at
// 0x7FFF only its first, 4, which makes the count 2.
TEST(ConvertDictToMemoryBounds, TakesOnlyTheBytesInTheGivenArea) {
  const ImageDict d{{0x100, {1}}, {0x5FF, {2, 3}}, {0x7FFF, {4, 5}}, {0x8000, {6}}};
  auto m = image::convert_dict_to_memory(d, 0x600, 0x7FFF);
  EXPECT_EQ(m.appsize, 2u);
  EXPECT_EQ(m.memory[0x100], 0xFF);
  EXPECT_EQ(m.memory[0x5FF], 0xFF);
  EXPECT_EQ(m.memory[0x600], 3);
  EXPECT_EQ(m.memory[0x7FFF], 4);
  EXPECT_EQ(m.memory[0x8000], 0xFF);
}
