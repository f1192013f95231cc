// The wire as the unit's firmware expects it, written out byte by byte here
// rather than derived from the module, so that a mistake in the shared
// protocol code cannot hide behind the host and the simulated unit agreeing.

#include <gtest/gtest.h>

#include "protocol/bootloader.h"
#include "protocol/converter.h"
#include "protocol/frame.h"

using protocol::Bytes;

TEST(ProtocolWire, RequestsAndFrames) {
  struct Case {
    Bytes payload, wire;
  } cases[] = {
      {protocol::read_info_request(), {0x0F, 0x00, 0x00, 0x00, 0x04}},
      {protocol::run_application_request(), {0x0F, 0x08, 0x08, 0x81, 0x04}},
      // read 1,024 bytes at 0x600: the payload byte 0x04 is escaped, the CRC 0x3560 goes low byte first
      {protocol::read_flash_request(0x600, 0x400),
       {0x0F, 0x01, 0x00, 0x06, 0x00, 0x00, 0x00, 0x05, 0x04, 0x60, 0x35, 0x04}},
  };
  for (const auto& c : cases) EXPECT_EQ(protocol::encode_frame(c.payload), c.wire);

  EXPECT_EQ(protocol::erase_request(0x2000, 129), (Bytes{0x03, 0x00, 0x20, 0x00, 0x00, 129}));
  EXPECT_EQ(protocol::read_eeprom_request(0x0102, 512), (Bytes{0x05, 0x02, 0x01, 0x00, 0x00, 0x00, 0x02}));
  Bytes block(64, 0xAB);
  Bytes write = protocol::write_request(0x012345, block);
  EXPECT_EQ(Bytes(write.begin(), write.begin() + 6), (Bytes{0x04, 0x45, 0x23, 0x01, 0x00, 1}));
  EXPECT_EQ(write.size(), 6u + 64u);
}

TEST(ProtocolWire, ConverterReports) {
  struct Case {
    int baud;
    std::uint8_t hi, lo;
  } cases[] = {{4800, 0x09, 0xC3}, {115200, 0x00, 0x68}, {250000, 0x00, 0x30}};
  for (const auto& c : cases) {
    auto r = protocol::speed_report(c.baud);
    EXPECT_EQ(r[0], 0xF0);
    EXPECT_EQ(r[1], c.hi) << c.baud;
    EXPECT_EQ(r[2], c.lo) << c.baud;
    auto back = protocol::parse_output_report(r);
    EXPECT_EQ(back.kind, protocol::OutputReport::Kind::speed);
    EXPECT_EQ(back.divisor, c.hi * 256 + c.lo);
  }

  // Reads that time out hand over short buffers: no report at all.
  EXPECT_FALSE(protocol::parse_input_report(Bytes(10, 0)));
  Bytes data(64, 0);
  data[0] = 3;
  data[1] = 'a';
  data[2] = 0x00;
  data[3] = 0xFF;
  auto in = protocol::parse_input_report(data);
  ASSERT_TRUE(in);
  EXPECT_EQ(in->kind, protocol::InputReport::Kind::data);
  EXPECT_EQ(in->data, std::string("a\0\xFF", 3));
  Bytes cookie(64, 0);
  cookie[0] = 0xF2;
  cookie[1] = 1, cookie[2] = 2, cookie[3] = 3, cookie[4] = 4;
  in = protocol::parse_input_report(cookie);
  ASSERT_TRUE(in);
  EXPECT_EQ(in->kind, protocol::InputReport::Kind::cookie);
  EXPECT_EQ(in->cookie, (protocol::Cookie{1, 2, 3, 4}));
  // A count beyond what one input report can carry is clipped to the report.
  Bytes big(64, 'x');
  big[0] = 63;
  EXPECT_EQ(protocol::parse_input_report(big)->data.size(), 63u);
}

TEST(ProtocolFrames, DecoderTakesAnyChunkingAndChecksTheCrc) {
  const Bytes payload{0x0F, 0x05, 0x04, 0x11};
  const Bytes frame = protocol::encode_frame(payload);
  Bytes noisy{'A', 'T', 0x04};
  noisy.insert(noisy.end(), frame.begin(), frame.end());
  noisy.push_back(0x99);  // left for whoever reads next
  for (std::size_t piece = 1; piece <= noisy.size(); ++piece) {
    protocol::FrameDecoder d;
    std::size_t used = 0;
    for (std::size_t at = 0; at < noisy.size() && !d.complete(); at += piece) {
      std::span<const std::uint8_t> chunk(noisy.data() + at, std::min(piece, noisy.size() - at));
      used += d.feed(chunk);
    }
    ASSERT_TRUE(d.complete()) << piece;
    EXPECT_EQ(used, noisy.size() - 1) << piece;
    EXPECT_EQ(protocol::strip_crc(d.body()), payload) << piece;
  }
  protocol::FrameDecoder d;
  d.feed(Bytes{0x0F, 0x07, 0x04});
  EXPECT_TRUE(d.complete());
  EXPECT_FALSE(protocol::strip_crc(d.body()));
  d.reset();
  d.feed(Bytes{0x0F, 0x00, 0x00, 0x04});
  EXPECT_EQ(protocol::strip_crc(d.body()), Bytes{});
}

TEST(ProtocolRecords, InformationAndRequestsRoundTrip) {
  protocol::BootloaderInfo info;
  info.bootbytes = 0x0600;
  info.version = 0x0301;
  info.hardwareid = 51;
  info.revisionid = 1;
  info.deviceid = 0x5440;
  const Bytes wire = protocol::encode_info(info);
  EXPECT_EQ(wire, (Bytes{0x00, 0x06, 0x01, 0x03, 51, 1, 0x40, 0x54, 0, 0}));
  EXPECT_EQ(protocol::parse_info(wire), info);
  EXPECT_FALSE(protocol::parse_info(Bytes(9, 0)));

  auto r = protocol::parse_request(protocol::read_flash_request(0x1234, 300));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->opcode, protocol::OP_READ_FLASH);
  EXPECT_EQ(r->address, 0x1234u);
  EXPECT_EQ(r->count, 300u);
  Bytes two_blocks(128, 0x5A);
  r = protocol::parse_request(protocol::write_request(0x800, two_blocks));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->count, 2u);
  EXPECT_EQ(r->data, two_blocks);
  // A write whose data does not match its block count, and requests cut short.
  Bytes cut = protocol::write_request(0x800, two_blocks);
  cut.pop_back();
  EXPECT_FALSE(protocol::parse_request(cut));
  EXPECT_FALSE(protocol::parse_request(Bytes{protocol::OP_READ_FLASH, 0, 6}));
  EXPECT_FALSE(protocol::parse_request(Bytes{}));
}
