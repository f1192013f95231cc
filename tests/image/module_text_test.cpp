/*
 * Pins down a strict text form of a firmware image in both directions: the writer's exact output,
 * the round trip through the reader, and the place and wording of errors. The tests share one text
 * constant and one module value built from the same numbers, so a change to one must be made in
 * the other. The error table is checked against the exception's line and column and again against
 * its full message, which carries both as a prefix.
 */
#include <gtest/gtest.h>

#include "image/module_text.h"

using image::ImageDict;
using image::ImageModule;
using image::Row;

namespace {

// The text stops right at the closing brace, because a newline after it is an error in the table
// below.
const char* const EXAMPLE = "hw=7051\nrev=1\nver=76\ngitrev='1a2b3c4'\nprog={1536: [18, 52], 1540: [51, 1, 76, 0]}";

ImageModule example() { return {7051, 1, 76, "1a2b3c4", ImageDict{{1536, {18, 52}}, {1540, {51, 1, 76, 0}}}}; }

}  // namespace

TEST(ModuleText, WritesTheFiveLinesInDictionaryOrder) {
  EXPECT_EQ(image::write_module_text(example()), EXAMPLE);
  // not sorted: the dictionary's own order
  EXPECT_EQ(image::write_dict_literal(ImageDict{{3145728, {15}}, {0x600, {}}, {0x5F8, {255, 0}}}),
            "{3145728: [15], 1536: [], 1528: [255, 0]}");
  EXPECT_EQ(image::write_dict_literal({}), "{}");
}

TEST(ModuleText, ReadsWhatItWrites) {
  EXPECT_EQ(image::read_module_text(EXAMPLE), example());
  // Takes the limits together: the largest 32-bit address stored ahead of address 0, a row without
  // bytes, both extremes of a byte and an empty gitrev.
  const ImageModule edge{7000, 0, 255, "", ImageDict{{0xFFFFFFFF, {}}, {0, {0, 255}}}};
  EXPECT_EQ(image::read_module_text(image::write_module_text(edge)), edge);
  const ImageModule empty{7051, 1, 76, "abc", {}};
  EXPECT_EQ(image::read_module_text(image::write_module_text(empty)), empty);
  // a checkout with CR LF line ends reads the same
  EXPECT_EQ(image::read_module_text("hw=7051\r\nrev=1\r\nver=76\r\ngitrev='1a2b3c4'\r\nprog={1536: [18, 52], 1540: [51, 1, 76, 0]}"),
            example());
}

TEST(ModuleText, RejectsEveryDeviationAndSaysWhere) {
  struct Case {
    const char* text;
    std::size_t line;
    std::size_t column;
    const char* what;
  };
  // Columns count from 1, and a number out of range is reported at its first digit. For the
  // repeated address, "prog={" takes 6 columns, "1536: [1]" takes 9 and the separator 2, so the
  // second 1536 stands at column 18.
  const Case cases[] = {
      {"", 1, 1, "expected \"hw=\""},
      {"hw =7051\n", 1, 1, "expected \"hw=\""},
      {"hw=-7051\n", 1, 4, "expected the model number in decimal"},
      {"hw=07051\n", 1, 4, "the model number has a leading zero"},
      {"hw=99999999999\n", 1, 4, "the model number is larger than 2147483647"},
      {"hw=7051 \nrev=1\n", 1, 8, "expected the end of the line"},
      {"hw=7051\nrev=1\nver=76\ngitrev=1a2b3c4\n", 4, 1, "expected \"gitrev='\""},
      {"hw=7051\nrev=1\nver=76\ngitrev='1a2b3c4\nprog={}", 4, 16, "expected the closing apostrophe before the end of the line"},
      {"hw=7051\nrev=1\nver=76\ngitrev='1a2b", 4, 13, "expected the closing apostrophe"},
      {"hw=7051\nrev=1\nver=76\ngitrev='x'\nprog={}\n", 5, 8, "expected the end of the text after the dictionary"},
      {"hw=7051\nrev=1\nver=76\ngitrev='x'\nprog={1536:[1]}", 5, 11, "expected \": \""},
      {"hw=7051\nrev=1\nver=76\ngitrev='x'\nprog={1536: [1,2]}", 5, 15, "expected \", \" or \"]\""},
      {"hw=7051\nrev=1\nver=76\ngitrev='x'\nprog={1536: [1], 1540: [2],}", 5, 27, "expected \", \" or \"}\""},
      {"hw=7051\nrev=1\nver=76\ngitrev='x'\nprog={1536: [256]}", 5, 14, "a byte value is larger than 255"},
      {"hw=7051\nrev=1\nver=76\ngitrev='x'\nprog={1536: [01]}", 5, 14, "a byte value has a leading zero"},
      {"hw=7051\nrev=1\nver=76\ngitrev='x'\nprog={4294967296: []}", 5, 7, "an address is larger than 4294967295"},
      {"hw=7051\nrev=1\nver=76\ngitrev='x'\nprog={1536: [1], 1536: [2]}", 5, 18, "address 1536 occurs a second time"},
      {"hw=7051\nrev=1\nver=76\ngitrev='x'\nprog={0x600: []}", 5, 8, "expected \": \""},
      {"hw=7051\nrev=1\nver=76\ngitrev='x'\nprog={1536: [1]", 5, 16, "expected \", \" or \"}\""},
      {"hw=7051\nrev=1\nver=76\ngitrev='x'\nprog=", 5, 6, "expected \"{\""},
      {"hw=7051\rrev=1\n", 1, 8, "expected the end of the line"},
  };
  for (const auto& c : cases) {
    try {
      image::read_module_text(c.text);
      // Not fatal, so one wrongly accepted text does not hide the results of the cases after it.
      ADD_FAILURE() << "accepted: " << c.text;
    } catch (const image::ModuleTextError& e) {
      EXPECT_EQ(e.line(), c.line) << c.text;
      EXPECT_EQ(e.column(), c.column) << c.text;
      EXPECT_EQ(std::string(e.what()),
                "line " + std::to_string(c.line) + ", column " + std::to_string(c.column) + ": " + c.what)
          << c.text;
    }
  }
}
