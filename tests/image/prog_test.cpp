// The image built into the program is the shipped HEX file, byte for byte.

#include <gtest/gtest.h>

#include "firmware/prog.h"
#include "image/intelhex.h"
#include "platform/files.h"

TEST(BuiltInImage, EqualsTheShippedHexFile) {
  auto hex = intelhex::read_intelhex(VELMOR_FIRMWARE_HEX, 0x600);
  // A failed read has to end the test here, since the next line dereferences the result.
  ASSERT_TRUE(hex) << VELMOR_FIRMWARE_HEX;
  EXPECT_EQ(prog::prog(), *hex);  // same rows, same bytes, same order
  auto text = files::read_file(VELMOR_FIRMWARE_HEX);
  ASSERT_TRUE(text);
  EXPECT_EQ(intelhex::write_intelhex(prog::prog()), *text);
}

TEST(BuiltInImage, DeclaresTheModelOfItsIdentityBytes) {
  const image::Row* identity = prog::prog().find(0x604);
  ASSERT_NE(identity, nullptr);
  ASSERT_EQ(identity->size(), 4u);
  // The first identity byte is an offset from 7000: 51 gives model 7051.
  EXPECT_EQ(prog::hw, 7000 + (*identity)[0]);
  EXPECT_EQ(prog::rev, (*identity)[1]);
  EXPECT_EQ(prog::ver, (*identity)[2]);
  EXPECT_EQ(std::string(prog::gitrev).size(), 7u);
}

TEST(BuiltInImage, IsShapedLikeTheShippedFirmware) {
  auto rows = prog::prog().entries();
  ASSERT_GE(rows.size(), 4u);
  EXPECT_EQ(prog::hw, 7051);
  EXPECT_EQ(prog::rev, 1);
  EXPECT_EQ(prog::ver, 76);
  EXPECT_EQ(rows[0].first, 0x600u);
  EXPECT_EQ(rows[0].second.size(), 4u);
  EXPECT_EQ(rows[1], (image::Entry{0x604, {51, 1, 76, 0}}));
  EXPECT_EQ(rows.back().first, 0x300000u);
  EXPECT_EQ(rows.back().second.size(), 8u);
  // 16-byte rows without gaps from 0x608, the last one shorter
  std::uint32_t next = 0x608;
  // Visits the rows after the identity row and before the last one; next is where the coming row
  // must start. The inner check exempts the final row of this run from the 16-byte length. With
  // the minimum of four rows, only rows[2] is visited.
  for (std::size_t i = 2; i + 1 < rows.size(); ++i) {
    ASSERT_EQ(rows[i].first, next);
    if (i + 2 < rows.size()) {
      ASSERT_EQ(rows[i].second.size(), 16u);
    }
    next += static_cast<std::uint32_t>(rows[i].second.size());
  }
  EXPECT_LT(rows[rows.size() - 2].second.size(), 16u);
  EXPECT_GT(next - 0x600, 39000u);
  // next is one past the last byte of the run, so 0x10000 itself still fits below the 64K
  // boundary.
  EXPECT_LE(next, 0x10000u);
}
