#include <gtest/gtest.h>

#include "helpers.h"
#include "image/intelhex.h"

using image::ImageDict;
using image::Row;
using testing_image::TempDir;

namespace {

std::string error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const intelhex::HexError& e) {
    return e.what();
  }
  return "(no error)";
}

}  // namespace

TEST(HexString, UpperCasePairs) {
  EXPECT_EQ(intelhex::hex_string({0x0A, 0xFF}), "0AFF");
  EXPECT_EQ(intelhex::hex_string({}), "");
}

TEST(CrcHex, ComputesAndChecks) {
  EXPECT_EQ(intelhex::crc_hex({0x02, 0x06, 0x00, 0x00, 0x12, 0x34}), 0xB2);
  EXPECT_EQ(intelhex::crc_hex({}), 0x00);
  EXPECT_EQ(intelhex::crc_hex({0x02, 0x06, 0x00, 0x00, 0x12, 0x34}, 0xB2), 0xB2);
  EXPECT_EQ(error_of([] { intelhex::crc_hex({0x02, 0x06, 0x00, 0x00, 0x12, 0x34}, 0xB0); }), "Crc error (178!=176)");
}

TEST(ParseHex, RecordTypes) {
  // data: upper address bits from the current address, the row as read
  auto [a0, r0] = intelhex::parse_hex(0x00120000u, "020600001234B2");
  EXPECT_EQ(a0, 0x120600u);
  EXPECT_EQ(r0, (Row{0x12, 0x34}));
  // either letter case
  auto [a1, r1] = intelhex::parse_hex(0u, "02060400abcd7c");
  EXPECT_EQ(a1, 0x604u);
  EXPECT_EQ(r1, (Row{0xAB, 0xCD}));
  // extended linear address: no row
  auto [a2, r2] = intelhex::parse_hex(0u, "020000040030CA");
  EXPECT_EQ(a2, 0x300000u);
  EXPECT_FALSE(r2);
  // end of file: neither
  auto [a3, r3] = intelhex::parse_hex(0x300000u, "00000001FF");
  EXPECT_FALSE(a3);
  EXPECT_FALSE(r3);
  // an empty data record is an empty row
  auto [a4, r4] = intelhex::parse_hex(0u, "00060000FA");
  EXPECT_EQ(a4, 0x600u);
  EXPECT_EQ(r4, Row{});
}

TEST(ParseHex, MalformedRecordsRaiseTheirMessage) {
  struct Case {
    std::optional<std::uint32_t> address;
    const char* record;
    const char* message;
  };
  const Case cases[] = {
      {0u, "020600001234B0", "Crc error (178!=176)"},
      {0u, "030600001234B1", "Length error (2!=3, 030600001234B1)"},
      // checksum and count both wrong: the checksum is tested first
      {0u, "030600001234B0", "Crc error (177!=176)"},
      {0u, "020000020000FC", "Record 2/3/5 not supported (020000020000FC)"},
      {0u, "04000003000006D023", "Record 2/3/5 not supported (04000003000006D023)"},
      {0u, "0400000500000600F1", "Record 2/3/5 not supported (0400000500000600F1)"},
      {0u, "", "Record too short for count, address, type and checksum ()"},
      {0u, "00000001", "Record too short for count, address, type and checksum (00000001)"},
      {0u, "020600001234B", "Odd number of hexadecimal digits (020600001234B)"},
      {0u, "0206000012G4B2", "Not a hexadecimal digit at column 12 (0206000012G4B2)"},
      {0u, "02060000 234B2", "Not a hexadecimal digit at column 10 (02060000 234B2)"},
      {0u, "020600001234B2\x1b", "Not a hexadecimal digit at column 16 (020600001234B2\\x1B)"},
      {0u, "0100000400FB", "Extended linear address record needs 2 data bytes (0100000400FB)"},
      {0u, "00000006FA", "Unknown record type 06 (00000006FA)"},
      {std::nullopt, "020600001234B2",
       "Data record after the end of file without an extended linear address (020600001234B2)"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(error_of([&] { intelhex::parse_hex(c.address, c.record); }), c.message) << c.record;
}

TEST(ReadIntelhex, ExamplesFromFiles) {
  TempDir dir;
  struct Case {
    const char* text;
    ImageDict expected;
  };
  const Case cases[] = {
      {":020600001234B2\n", {{0x600, {0x12, 0x34}}}},
      {":020000040030CA\n:010000000FF0\n", {{0x300000, {0x0F}}}},
      // last line without a line end; CR LF and lone CR line ends
      {":020600001234B2\r\n:010000000FF0\r:00000001FF", {{0x600, {0x12, 0x34}}, {0x0, {0x0F}}}},
      // a repeated address keeps its first place and takes the later bytes
      {":020700001234B1\n:020600001234B2\n:02070000ABCD7F\n", {{0x700, {0xAB, 0xCD}}, {0x600, {0x12, 0x34}}}},
      // after the end-of-file record an extended address gives a new start
      {":00000001FF\n:020000040001F9\n:010000000FF0\n", {{0x10000, {0x0F}}}},
      // the record mark is not looked at
      {"X020600001234B2\n", {{0x600, {0x12, 0x34}}}},
      {"", {}},
  };
  for (const auto& c : cases) {
    auto got = intelhex::read_intelhex(dir.write("in.hex", c.text));
    ASSERT_TRUE(got) << c.text;
    EXPECT_EQ(*got, c.expected) << c.text;
  }
}

TEST(ReadIntelhex, KeepsRowsWhoseStartLiesInTheRange) {
  TempDir dir;
  const ImageDict all{{0x5F8, Row(16, 1)}, {0x600, {2}}, {0xFFFF, {3, 4}}, {0x10000, {5}}, {0x300000, {6}}};
  const auto path = dir.write("in.hex", intelhex::write_intelhex(all));
  EXPECT_EQ(*intelhex::read_intelhex(path, 0x600, 0xFFFF), (ImageDict{{0x600, {2}}, {0xFFFF, {3, 4}}}));
  EXPECT_EQ(*intelhex::read_intelhex(path, 0x600), (ImageDict{{0x600, {2}}, {0xFFFF, {3, 4}}, {0x10000, {5}}, {0x300000, {6}}}));
  EXPECT_EQ(*intelhex::read_intelhex(path), all);
}

TEST(ReadIntelhex, AddressesAtOrAbove16MegabytesStayThere) {
  // An extended address of 0x0100 must not fold the row onto address 0.
  TempDir dir;
  const auto path = dir.write("in.hex", ":020000040000FA\n:0100000011EE\n:020000040100F9\n:0100000022DD\n:00000001FF\n");
  EXPECT_EQ(*intelhex::read_intelhex(path), (ImageDict{{0x0, {0x11}}}));
  EXPECT_EQ(*intelhex::read_intelhex(path, 0, 0xFFFFFFFF), (ImageDict{{0x0, {0x11}}, {0x01000000, {0x22}}}));
}

TEST(ReadIntelhex, MissingOrUnreadableFileGivesNoResult) {
  TempDir dir;
  EXPECT_FALSE(intelhex::read_intelhex(dir.file("absent.hex")));
  EXPECT_FALSE(intelhex::read_intelhex(dir.path().string()));  // a folder opens but cannot be read
}

TEST(ReadIntelhex, ErrorsNameTheLine) {
  TempDir dir;
  struct Case {
    const char* text;
    const char* message;
    std::size_t line;
  };
  const Case cases[] = {
      {":020600001234B2\n:020600001234B0\n", "Crc error (178!=176)", 2},
      {":020600001234B2\r\n\r\n:00000001FF\r\n", "Record too short for count, address, type and checksum ()", 2},
      {":020600001234B2\r:020600001234B2\r:030600001234B1\r", "Length error (2!=3, 030600001234B1)", 3},
      {":00000001FF\n:020600001234B2\n",
       "Data record after the end of file without an extended linear address (020600001234B2)", 2},
  };
  for (const auto& c : cases) {
    try {
      intelhex::read_intelhex(dir.write("bad.hex", c.text));
      ADD_FAILURE() << "no error for " << c.text;
    } catch (const intelhex::HexError& e) {
      EXPECT_EQ(e.message(), c.message);
      EXPECT_EQ(e.line(), c.line);
      EXPECT_EQ(std::string(e.what()), std::string(c.message) + " in line " + std::to_string(c.line));
    }
  }
}

TEST(WriteIntelhex, ExactText) {
  const ImageDict d{{0x300000, {0x0F}}, {0x604, {0xAB, 0xCD}}, {0x600, {0x12, 0x34}}};
  EXPECT_EQ(intelhex::write_intelhex(d),
            ":020000040000FA\n:020600001234B2\n:02060400ABCD7C\n:020000040030CA\n:010000000FF0\n:00000001FF\n");
  EXPECT_EQ(intelhex::write_intelhex({}), ":00000001FF\n");
}

TEST(WriteIntelhex, ExtendedAddressFollowsAllUpperBits) {
  // 0x0000 and 0x01000000 share bits 16-23; each still needs its own record.
  const ImageDict d{{0x0, {0x11}}, {0x01000000, {0x22}}};
  EXPECT_EQ(intelhex::write_intelhex(d), ":020000040000FA\n:0100000011EE\n:020000040100F9\n:0100000022DD\n:00000001FF\n");
}

TEST(WriteIntelhex, RoundTripKeepsEveryRow) {
  ImageDict d;
  d.store(0x300000, Row{0x00, 0x28, 0x1F, 0x3C, 0x00, 0x85, 0x81, 0x00});
  for (std::uint32_t a = 0x600; a < 0x1600; a += 16) d.store(a, testing_image::pattern_row(a, 16));
  d.store(0xFFF8, testing_image::pattern_row(0xFFF8, 16));  // runs across 64K
  d.store(0x1FF00, testing_image::pattern_row(0x1FF00, 255));
  d.store(0xF00000, Row{});
  auto text = intelhex::write_intelhex(d);
  ImageDict sorted;
  for (auto& [a, row] : d.sorted()) sorted.store(a, row);
  EXPECT_EQ(intelhex::parse_intelhex_text(text), sorted);
}

TEST(WriteIntelhex, RowLongerThanOneRecordIsCarriedOnSeveral) {
  const Row row = testing_image::pattern_row(0xFFF0, 600);
  const ImageDict d{{0xFFF0, row}};
  auto back = intelhex::parse_intelhex_text(intelhex::write_intelhex(d));
  EXPECT_EQ(back.size(), 3u);
  EXPECT_EQ(testing_image::byte_map(back), testing_image::byte_map(d));
}
