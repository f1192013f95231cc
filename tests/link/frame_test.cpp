#include <gtest/gtest.h>

#include "protocol/crc16.h"
#include "bootloader/msg.h"
#include "util/trace.h"

using msg::Bytes;

TEST(Crc16, PublishedCheckValueAndWireOrder) {
  std::string s = "123456789";
  Bytes b(s.begin(), s.end());
  EXPECT_EQ(crc16::crc16_value(b), 0x31C3);
  EXPECT_EQ(crc16::crc16(b), (std::array<std::uint8_t, 2>{0xC3, 0x31}));
  EXPECT_EQ(crc16::crc16(Bytes{}), (std::array<std::uint8_t, 2>{0, 0}));
}

TEST(Frame, WireExamples) {
  struct Case {
    Bytes payload, wire;
  } cases[] = {
      {{0x00}, {0x0F, 0x00, 0x00, 0x00, 0x04}},
      {{0x08}, {0x0F, 0x08, 0x08, 0x81, 0x04}},
      {{0x01, 0x00, 0x06, 0x00, 0x00, 0x00, 0x04},
       {0x0F, 0x01, 0x00, 0x06, 0x00, 0x00, 0x00, 0x05, 0x04, 0x60, 0x35, 0x04}},
      // every control value escaped, in the payload and (0x0F 0x05 here) wherever it lands
      {{0x0F, 0x05, 0x04}, {}},
  };
  msg::Link link;
  for (auto& c : cases) {
    Bytes frame = msg::_create_frame(c.payload);
    if (!c.wire.empty()) {
      EXPECT_EQ(frame, c.wire);
    }
    // Whatever the payload, the frame collects and checks back to it.
    msg::UnescapeDle u;
    EXPECT_TRUE(u.add(frame));
    trace::Capture quiet;
    EXPECT_EQ(msg::_check_frame(link, u.getdata()), c.payload);
  }
}

TEST(Frame, CollectorKeepsEscapeStateAcrossChunks) {
  // 0F 05 | 04 ... : the DLE at the end of one chunk escapes the first byte of the next.
  msg::UnescapeDle u;
  EXPECT_FALSE(u.add({0x0F, 0x05}));
  EXPECT_FALSE(u.add({0x04, 0x33}));
  EXPECT_TRUE(u.add({0x04, 0x99, 0x98}));  // bytes after the closing ETX are dropped
  EXPECT_EQ(u.getdata(), (Bytes{0x0F, 0x04, 0x33, 0x04}));

  msg::UnescapeDle wrong_start;
  EXPECT_TRUE(wrong_start.add({0x01, 0x0F, 0x04}));
  EXPECT_TRUE(wrong_start.getdata().empty());

  msg::UnescapeDle stx_inside;  // an STX inside the body never restarts collecting
  EXPECT_FALSE(stx_inside.add({0x0F, 0x01, 0x0F}));
  EXPECT_TRUE(stx_inside.add({0x04}));
  EXPECT_EQ(stx_inside.getdata(), (Bytes{0x0F, 0x01, 0x0F, 0x04}));
}

TEST(Frame, CheckResultsAndTraces) {
  struct Case {
    Bytes collected;
    bool calccrc;
    std::optional<Bytes> result;
    std::string trace;
  } cases[] = {
      {{0x0F, 0x00, 0x00, 0x04}, true, Bytes{}, ""},
      {{0x0F, 0x07, 0x04}, true, std::nullopt, "**** Check frame: crc error! len=1 [7] ****\n"},
      {{0x0F, 0x07, 0x04}, false, Bytes{7}, ""},
      {{0x0F, 1, 2, 3, 4, 5, 0x04}, false, Bytes{1, 2, 3, 4, 5}, ""},
      {{0x0F, 0x04}, true, std::nullopt, "\n**** Check frame: too short frame! ****\n 2 [15, 4]\n"},
      {{0x01, 0x02, 0x04}, true, std::nullopt, "\n**** Check frame: frame error, no start STX!****  3\n"},
      {{0x0F, 0x02, 0x03},
       true,
       std::nullopt,
       "\n**** Check frame: frame error, no end ETX! **** 3\nBoot loader got invalid crc:\n[15, 2, 3]\n"},
      {{0x0F, 1, 2, 3, 6}, true, std::nullopt, "\n**** Check frame: frame error, no end ETX! **** 5\n[15, 1, 2, 3, 6]\n"},
  };
  msg::Link link;
  for (auto& c : cases) {
    trace::Capture cap;
    EXPECT_EQ(msg::_check_frame(link, c.collected, c.calccrc), c.result) << trace::byte_list(c.collected);
    EXPECT_EQ(cap.text(), c.trace);
  }
  // The no-ETX trace shows at most the last 30 bytes.
  Bytes long_frame{0x0F};
  for (int i = 1; i <= 40; ++i) long_frame.push_back(static_cast<std::uint8_t>(i));
  trace::Capture cap;
  EXPECT_FALSE(msg::_check_frame(link, long_frame));
  EXPECT_TRUE(cap.contains("**** 41\n[11, 12,"));
  EXPECT_TRUE(cap.contains("39, 40]\n"));
}
