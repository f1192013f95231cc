/*
 * Tests reading and writing Intel HEX text from the bottom up: the checksum, one record, a whole
 * file, and the writer. Reading carries a current address from record to record, which an extended
 * address record sets and the end-of-file record clears. Broken content is reported by exceptions
 * that name the line, while a file that cannot or should not be read gives no result and a reason.
 * The writer's tests compare exact text or read it back, so reader and writer are also checked
 * against each other.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <optional>
#include <fstream>
#include <vector>

#include <fmt/format.h>

#include "helpers.h"
#include "image/intelhex.h"

using image::ImageDict;
using image::Row;
using testing_image::TempDir;

namespace {

// Turns an expected exception into text that can be compared. Only HexError is caught, so another
// kind of exception still fails the test, and the fixed text for no error matches none of the
// expected messages.
std::string error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const intelhex::HexError& e) {
    return e.what();
  }
  return "(no error)";
}

// One record with a correct checksum, without its mark and line end.
std::string record(std::uint8_t type, std::uint16_t address, const Row& data, std::size_t count) {
  // The count is a parameter of its own, so that a record can claim a length its data does not
  // have.
  Row bytes;
  bytes.reserve(4 + data.size() + 1);
  for (std::uint8_t b : {static_cast<std::uint8_t>(count), static_cast<std::uint8_t>(address >> 8),
                         static_cast<std::uint8_t>(address), type})
    bytes.push_back(b);
  bytes.insert(bytes.end(), data.begin(), data.end());
  // Computed over the bytes as given, a false count included. Such a record passes the checksum
  // test and reaches the check that the case is about.
  bytes.push_back(intelhex::crc_hex(bytes));
  return intelhex::hex_string(bytes);
}

// The count is one byte, so the data may be 255 bytes long at most.
std::string data_line(std::uint16_t address, const Row& data) { return ":" + record(0, address, data, data.size()) + "\n"; }

}  // namespace

TEST(HexString, UpperCasePairs) {
  EXPECT_EQ(intelhex::hex_string({0x0A, 0xFF}), "0AFF");
  EXPECT_EQ(intelhex::hex_string({}), "");
}

TEST(CrcHex, ComputesAndChecks) {
  // The bytes add up to 0x4E, and 0x100 - 0x4E is 0xB2: the checksum brings the sum of the whole
  // record to 0 in its low byte.
  EXPECT_EQ(intelhex::crc_hex({0x02, 0x06, 0x00, 0x00, 0x12, 0x34}), 0xB2);
  // A sum of 0 gives 0x00, not 0x100, as the result is one byte.
  EXPECT_EQ(intelhex::crc_hex({}), 0x00);
  EXPECT_EQ(intelhex::crc_hex({0x02, 0x06, 0x00, 0x00, 0x12, 0x34}, 0xB2), 0xB2);
  // With a second argument the function compares instead of only computing, and the message shows
  // both values in decimal, the computed one first.
  EXPECT_EQ(error_of([] { intelhex::crc_hex({0x02, 0x06, 0x00, 0x00, 0x12, 0x34}, 0xB0); }), "Crc error (178!=176)");
}

TEST(ParseHex, RecordTypes) {
  // data: upper address bits from the current address, the row as read
  auto [a0, r0] = intelhex::parse_hex(0x00120000u, "020600001234B2");
  // The upper half 0x0012 of the current address joins the record's own 0x0600.
  EXPECT_EQ(a0, 0x120600u);
  EXPECT_EQ(r0, (Row{0x12, 0x34}));
  // either letter case
  auto [a1, r1] = intelhex::parse_hex(0u, "02060400abcd7c");
  EXPECT_EQ(a1, 0x604u);
  EXPECT_EQ(r1, (Row{0xAB, 0xCD}));
  // extended linear address: no row
  auto [a2, r2] = intelhex::parse_hex(0u, "020000040030CA");
  // The data 0030 becomes the upper 16 bits, giving 0x300000 for the records that follow.
  EXPECT_EQ(a2, 0x300000u);
  EXPECT_FALSE(r2);
  // end of file: neither
  auto [a3, r3] = intelhex::parse_hex(0x300000u, "00000001FF");
  // No address comes back, even though one was passed in. Handing this empty address to the next
  // call is how a data record after the end is noticed.
  EXPECT_FALSE(a3);
  EXPECT_FALSE(r3);
  // an empty data record is an empty row
  auto [a4, r4] = intelhex::parse_hex(0u, "00060000FA");
  EXPECT_EQ(a4, 0x600u);
  // An empty row is still a row, unlike the missing row of the two records before it.
  EXPECT_EQ(r4, Row{});
}

TEST(ParseHex, MalformedRecordsRaiseTheirMessage) {
  struct Case {
    // Empty stands for the state after an end-of-file record.
    std::optional<std::uint32_t> address;
    const char* record;
    const char* message;
  };
  // Columns count from 1 and include the ':' that was taken off: the G in the 11th place of the
  // record is reported at column 12. A character that cannot be printed appears as its code, \x1B.
  // The record with two faults has 177 as its right checksum and carries 176, so that is what gets
  // reported.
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

TEST(ParseHex, LongRecordsAreCutInMessages) {
  // A binary file or a joined-up line can make one record megabytes long;
  // the message shows its first 80 characters.
  const Row full(255, 0xAB);
  struct Case {
    std::string record;
    const char* message_start;
  };
  const Case cases[] = {
      {record(0x00, 0x0600, Row(500000, 0xAB), 0x10), "Length error (500000!=16, "},
      {record(0x02, 0x0000, full, 255), "Record 2/3/5 not supported ("},
      {record(0x04, 0x0000, full, 255), "Extended linear address record needs 2 data bytes ("},
      {record(0x06, 0x0000, full, 255), "Unknown record type 06 ("},
  };
  for (const auto& c : cases) {
    const std::string message = error_of([&] { intelhex::parse_hex(0u, c.record); });
    // The cut leaves 80 characters of the record, then three dots and the closing bracket.
    EXPECT_EQ(message, c.message_start + c.record.substr(0, 80) + "...)");
  }
  // This message comes from the check of the current address, so the record itself has to be well
  // formed.
  const std::string eof_then_data = record(0x00, 0x0600, full, 255);
  EXPECT_EQ(error_of([&] { intelhex::parse_hex(std::nullopt, eof_then_data); }),
            "Data record after the end of file without an extended linear address (" + eof_then_data.substr(0, 80) + "...)");
}

TEST(ReadIntelhex, ExamplesFromFiles) {
  TempDir dir;
  struct Case {
    const char* text;
    ImageDict expected;
  };
  // In the repeated address case 0x700 is read first, then 0x600, then 0x700 again: the result
  // lists 0x700 first, with the bytes AB CD of the third record.
  const Case cases[] = {
      {":020600001234B2\n:00000001FF\n", {{0x600, {0x12, 0x34}}}},
      {":020000040030CA\n:010000000FF0\n:00000001FF\n", {{0x300000, {0x0F}}}},
      // last line without a line end; CR LF and lone CR line ends
      {":020600001234B2\r\n:010000000FF0\r:00000001FF", {{0x600, {0x12, 0x34}}, {0x0, {0x0F}}}},
      // a repeated address keeps its first place and takes the later bytes
      {":020700001234B1\n:020600001234B2\n:02070000ABCD7F\n:00000001FF\n",
       {{0x700, {0xAB, 0xCD}}, {0x600, {0x12, 0x34}}}},
      // after the end-of-file record an extended address gives a new start
      // (two files joined), as long as the file ends with one again
      {":00000001FF\n:020000040001F9\n:010000000FF0\n:00000001FF\n", {{0x10000, {0x0F}}}},
      {":00000001FF\n", {}},
  };
  for (const auto& c : cases) {
    // Each case overwrites the same file, so nothing of the previous one remains.
    auto got = intelhex::read_intelhex(dir.write("in.hex", c.text));
    ASSERT_TRUE(got) << c.text;
    EXPECT_EQ(*got, c.expected) << c.text;
  }
}

TEST(ReadIntelhex, KeepsRowsWithAByteInTheRange) {
  TempDir dir;
  const ImageDict all{{0x5E0, Row(16, 1)},  // ends at 0x5EF
                      {0x5FC, Row(8, 7)},   // runs from the bootloader into the application area
                      {0x604, {2}},
                      {0xFFFE, {3, 4}},
                      {0x10000, {5}},
                      {0x300000, {6}}};
  const auto path = dir.write("in.hex", intelhex::write_intelhex(all));
  // The row at 0x5FC is kept whole, with its four bytes below 0x600: the range chooses rows and
  // does not trim them. The row at 0xFFFE ends exactly on the upper bound and stays, while 0x10000
  // is out.
  EXPECT_EQ(*intelhex::read_intelhex(path, 0x600, 0xFFFF), (ImageDict{{0x5FC, Row(8, 7)}, {0x604, {2}}, {0xFFFE, {3, 4}}}));
  EXPECT_EQ(*intelhex::read_intelhex(path, 0x600),
            (ImageDict{{0x5FC, Row(8, 7)}, {0x604, {2}}, {0xFFFE, {3, 4}}, {0x10000, {5}}, {0x300000, {6}}}));
  EXPECT_EQ(*intelhex::read_intelhex(path), all);
}

TEST(ReadIntelhex, ALaterRecordGivesTheBytesItCoversAndNoMore) {
  TempDir dir;
  struct Case {
    const char* name;
    std::string text;
    // Lower bound of the range; the upper one is left at its default.
    std::uint32_t start;
    ImageDict expected;
  };
  Row first_then_second(16, 0x11);
  // The later record covers the first 4 of the 16 bytes; the other 12 keep 0x11.
  std::fill_n(first_then_second.begin(), 4, 0x22);
  Row inside(16, 0x11);
  // Places 4 and 5 of a row at 0x1000 are the addresses 0x1004 and 0x1005 that the later record
  // covers.
  inside[4] = inside[5] = 0x22;
  // Rows that overlap stay separate but must agree on the bytes they share, so whichever row is
  // laid last gives the same image. In the range case the later record covers 0x5F8 to 0x5FF: it
  // is dropped itself, yet it changes the first four bytes of the kept row at 0x5FC.
  const Case cases[] = {
      // a shorter record at the same address keeps the rest of the first
      {"same_address_shorter", data_line(0x1008, Row(16, 0x11)) + data_line(0x1008, Row(4, 0x22)), 0,
       {{0x1008, first_then_second}}},
      // the later record wins although it starts lower
      {"lower_start_later", data_line(0x1004, Row(4, 0xAA)) + data_line(0x1000, Row(16, 0xBB)), 0,
       {{0x1004, Row(4, 0xBB)}, {0x1000, Row(16, 0xBB)}}},
      {"inside_an_earlier_row", data_line(0x1000, Row(16, 0x11)) + data_line(0x1004, Row(2, 0x22)), 0,
       {{0x1000, inside}, {0x1004, {0x22, 0x22}}}},
      // a record outside the range still overwrites what a kept row holds
      {"outside_the_range", data_line(0x5FC, Row(8, 0x11)) + data_line(0x5F8, Row(8, 0x22)), 0x600,
       {{0x5FC, {0x22, 0x22, 0x22, 0x22, 0x11, 0x11, 0x11, 0x11}}}},
      {"empty_record_changes_nothing", data_line(0x600, {1, 2}) + data_line(0x600, {}), 0, {{0x600, {1, 2}}}},
  };
  for (const auto& c : cases) {
    const auto got = intelhex::read_intelhex(dir.write("in.hex", c.text + ":00000001FF\n"), c.start);
    ASSERT_TRUE(got) << c.name;
    EXPECT_EQ(*got, c.expected) << c.name;
  }
}

TEST(ReadIntelhex, AddressesAtOrAbove16MegabytesStayThere) {
  // An extended address of 0x0100 must not fold the row onto address 0.
  TempDir dir;
  const auto path = dir.write("in.hex", ":020000040000FA\n:0100000011EE\n:020000040100F9\n:0100000022DD\n:00000001FF\n");
  // The default range ends below 0x01000000, so the second row is left out; it must not replace
  // the byte at 0 either.
  EXPECT_EQ(*intelhex::read_intelhex(path), (ImageDict{{0x0, {0x11}}}));
  // With the range opened to 32 bits the same file gives both rows, each at its own address.
  EXPECT_EQ(*intelhex::read_intelhex(path, 0, 0xFFFFFFFF), (ImageDict{{0x0, {0x11}}, {0x01000000, {0x22}}}));
}

TEST(ReadIntelhex, RefusesWhatCannotBeAHexFileWithoutReadingIt) {
  TempDir dir;
  const auto huge = dir.file("huge.hex");  // sparse: costs no disk space
  { std::ofstream create(huge); }
  // One byte over the limit, 64 * 1024 * 1024 + 1 = 67108865, the number the reason shows. The
  // stream above is closed by its block before the size is changed.
  std::filesystem::resize_file(huge, files::MAX_FILE_SIZE + 1);
  struct Case {
    std::string path;
    std::string why;
  };
  std::vector<Case> cases{
      {dir.file("absent.hex"), "No such file or directory"},
      {dir.path().string(), "it is a folder, not a file"},
      {huge, "it holds 67108865 bytes, more than the 64 MB the image tools read (no Intel HEX image is that large)"},
  };
#ifndef _WIN32
  const auto fifo = dir.file("fifo.hex");  // opening it for reading must not wait for a writer
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // /dev/zero has no end and a FIFO may have no writer, so both must be told from regular files
  // before any read.
  cases.push_back({"/dev/zero", "it is a device, FIFO or socket, not a regular file"});
  cases.push_back({fifo, "it is a device, FIFO or socket, not a regular file"});
#endif
  for (const auto& c : cases) {
    std::string why;
    // These refusals come back as an empty result with a reason, not as a HexError, which is kept
    // for what stands in the text.
    EXPECT_FALSE(intelhex::read_intelhex(c.path, 0, 0xFFFFFF, &why)) << c.path;
    EXPECT_EQ(why, c.why) << c.path;
  }
}

TEST(ReadFile, ReadsUpToTheLimitAndNoFurther) {
  TempDir dir;
  const auto path = dir.write("ten", "0123456789");
  // The limit itself is allowed: ten bytes pass with a limit of 10 and are refused with 9. The
  // null pointer stands for a caller who wants no reason.
  EXPECT_EQ(files::read_file(path, nullptr, 10), "0123456789");
  std::string why;
  EXPECT_FALSE(files::read_file(path, &why, 9));
  EXPECT_EQ(why, "it holds 10 bytes, more than the 9 bytes the image tools read (no Intel HEX image is that large)");
}

TEST(ReadIntelhex, ErrorsNameTheLine) {
  TempDir dir;
  struct Case {
    const char* text;
    const char* message;
    std::size_t line;
  };
  const Case cases[] = {
      {":020600001234B2\n:020600001234B0\n:00000001FF\n", "Crc error (178!=176)", 2},
      {":020600001234B2\r\n\r\n:00000001FF\r\n", "Record too short for count, address, type and checksum ()", 2},
      {":020600001234B2\r:020600001234B2\r:030600001234B1\r:00000001FF\r", "Length error (2!=3, 030600001234B1)", 3},
      {":00000001FF\n:020600001234B2\n:00000001FF\n",
       "Data record after the end of file without an extended linear address (020600001234B2)", 2},
      // a line without the record mark is not read from its second character
      {":020600001234B2\nX020600001234B2\n:00000001FF\n",
       "The line does not start with the record mark ':' (X020600001234B2)", 2},
      {" :020600001234B2\n:00000001FF\n", "The line does not start with the record mark ':' ( :020600001234B2)", 1},
      // a whole but broken last record says what is wrong with it
      {":020600001234B0\n", "Crc error (178!=176)", 1},
  };
  for (const auto& c : cases) {
    try {
      intelhex::read_intelhex(dir.write("bad.hex", c.text));
      ADD_FAILURE() << "no error for " << c.text;
    } catch (const intelhex::HexError& e) {
      // message() leaves the line out and what() adds it, so a caller can place the line number in
      // a text of its own.
      EXPECT_EQ(e.message(), c.message);
      EXPECT_EQ(e.line(), c.line);
      EXPECT_EQ(std::string(e.what()), std::string(c.message) + " in line " + std::to_string(c.line));
    }
  }
}

// A file cut short (a build still writing it, `head -1250`) is refused as
// such, never read as the image its first part makes.
TEST(ReadIntelhex, AFileWithoutItsEndOfFileRecordAtTheEndIsRefused) {
  TempDir dir;
  struct Case {
    const char* name;
    std::string text;
    // Empty for the empty file, which has no line to name.
    std::optional<std::size_t> line;  // the last line, which the message names
  };
  const std::string two = ":020600001234B2\n:02060400ABCD7C\n";
  // A last line that breaks off early is reported as a cut file and not as a short or odd record,
  // because that is the likelier cause. The last case has an end record, but data follows it and
  // the file does not end with one.
  const Case cases[] = {
      {"empty", "", std::nullopt},
      {"cut_after_a_record", two, 2},
      {"cut_after_a_record_without_line_end", two.substr(0, two.size() - 1), 2},
      {"cut_within_a_record", two + ":1006", 3},
      {"cut_within_the_end_record", two + ":000000", 3},
      {"only_a_mark", two + ":", 3},
      {"records_after_the_end_record", ":00000001FF\n:020000040001F9\n:010000000FF0\n", 3},
  };
  for (const auto& c : cases) {
    try {
      // The catch below takes only MissingEndOfFile, so a different error for one of these texts
      // leaves the test as a failure.
      intelhex::read_intelhex(dir.write("cut.hex", c.text));
      ADD_FAILURE() << "no error for " << c.name;
    } catch (const intelhex::MissingEndOfFile& e) {
      EXPECT_EQ(e.line(), c.line) << c.name;
      const std::string what = e.what();
      EXPECT_NE(what.find("end-of-file record (:00000001FF)"), std::string::npos) << what;
      EXPECT_NE(what.find("cut short or still being written"), std::string::npos) << what;
      // The empty file gives no line, so its message is not searched for one.
      if (c.line) {
        EXPECT_NE(what.find(fmt::format("after line {}", *c.line)), std::string::npos) << what;
      }
    }
  }
}

// The rows go in with the highest address first and come out sorted. An extended address record
// stands in front even for upper bits of 0, and the rows at 0x600 and 0x604 share it.
TEST(WriteIntelhex, ExactText) {
  const ImageDict d{{0x300000, {0x0F}}, {0x604, {0xAB, 0xCD}}, {0x600, {0x12, 0x34}}};
  EXPECT_EQ(intelhex::write_intelhex(d),
            ":020000040000FA\n:020600001234B2\n:02060400ABCD7C\n:020000040030CA\n:010000000FF0\n:00000001FF\n");
  // An empty image still gives a complete file, which the reader accepts.
  EXPECT_EQ(intelhex::write_intelhex({}), ":00000001FF\n");
}

TEST(WriteIntelhex, ExtendedAddressFollowsAllUpperBits) {
  // 0x0000 and 0x01000000 share bits 16-23; each still needs its own record.
  const ImageDict d{{0x0, {0x11}}, {0x01000000, {0x22}}};
  // A writer that compared only bits 16 to 23 would leave out the second extended record, and both
  // bytes would be read back at address 0.
  EXPECT_EQ(intelhex::write_intelhex(d), ":020000040000FA\n:0100000011EE\n:020000040100F9\n:0100000022DD\n:00000001FF\n");
}

TEST(WriteIntelhex, RoundTripKeepsEveryRow) {
  ImageDict d;
  d.store(0x300000, Row{0x00, 0x28, 0x1F, 0x3C, 0x00, 0x85, 0x81, 0x00});
  for (std::uint32_t a = 0x600; a < 0x1600; a += 16) d.store(a, testing_image::pattern_row(a, 16));
  // Has to come back as one row of 16 bytes, although its last 8 lie beyond 0xFFFF.
  d.store(0xFFF8, testing_image::pattern_row(0xFFF8, 16));  // runs across 64K
  // 255 bytes is the longest row that fits in one record.
  d.store(0x1FF00, testing_image::pattern_row(0x1FF00, 255));
  // An empty row is written as a record without data and must not vanish on the way.
  d.store(0xF00000, Row{});
  auto text = intelhex::write_intelhex(d);
  // The writer sorts, and equality sees the order, so the text is compared with a sorted copy
  // instead of d itself.
  ImageDict sorted;
  for (auto& [a, row] : d.sorted()) sorted.store(a, row);
  EXPECT_EQ(intelhex::parse_intelhex_text(text), sorted);
}

TEST(WriteIntelhex, RowLongerThanOneRecordIsCarriedOnSeveral) {
  const Row row = testing_image::pattern_row(0xFFF0, 600);
  const ImageDict d{{0xFFF0, row}};
  auto back = intelhex::parse_intelhex_text(intelhex::write_intelhex(d));
  // 600 bytes need three records of at most 255 each, for example 255 + 255 + 90. Each record is
  // read back as a row of its own.
  EXPECT_EQ(back.size(), 3u);
  // The rows are now split differently, so the comparison goes by address and byte instead of row
  // by row. The row also crosses 0x10000, which a wrong upper address in a later record would
  // reveal.
  EXPECT_EQ(testing_image::byte_map(back), testing_image::byte_map(d));
}
