// Files we write read the same in srec_cat, and files srec_cat writes read the
// same here. srec_cat's view is taken from its Motorola S-record output, which
// shares no code with our Intel HEX reader.

#include <gtest/gtest.h>

#include <fstream>

#include "helpers.h"
#include "image/intelhex.h"
#include "platform/process.h"

using image::ImageDict;
using image::Row;
using testing_image::byte_map;
using testing_image::ByteMap;
using testing_image::TempDir;

namespace {

// The static keeps the answer, so the probe process is started once however many tests ask. Only a
// failure to start counts as absent; the exit status is not looked at.
bool have_srec_cat() {
  static const bool found = process::run({"srec_cat", "-VERSion"}).has_value();
  return found;
}

// Runs the tool and returns what it printed. A failure is recorded without stopping the caller,
// which goes on with an empty string.
std::string srec_cat(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"srec_cat"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = process::run(argv);
  if (!r || r->exit_status != 0) {
    ADD_FAILURE() << "srec_cat failed: " << (r ? r->err : std::string("not started"));
    return {};
  }
  return r->out;
}

// Reads two hex digits at a character position. Text that is too short or not hexadecimal makes
// substr or stoi throw, which fails the test.
int hex_byte(const std::string& s, std::size_t at) { return std::stoi(s.substr(at, 2), nullptr, 16); }

// The data bytes of S3 records (four address bytes each).
ByteMap parse_s3(const std::string& text) {
  ByteMap bytes;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    std::string line = text.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
    // Moves past the newline before the line is examined, so skipping a record below cannot loop
    // forever. A last line without a newline ends the scan.
    pos = end == std::string::npos ? text.size() : end + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.rfind("S3", 0) != 0) continue;
    // The count covers 4 address bytes and 1 checksum byte, so a count of 0x15 (21) leaves 16 data
    // bytes. In characters, the count is at 2, the address at 4 to 11 and the data from 12.
    const int count = hex_byte(line, 2);  // address, data and checksum bytes
    std::uint32_t address = 0;
    // The address comes high byte first: 00 00 06 00 builds up to 0x600.
    for (int i = 0; i < 4; ++i) address = address << 8 | static_cast<std::uint32_t>(hex_byte(line, 4 + 2 * i));
    for (int i = 0; i < count - 5; ++i) bytes[address + static_cast<std::uint32_t>(i)] = static_cast<std::uint8_t>(hex_byte(line, 12 + 2 * i));
  }
  return bytes;
}

void write_binary(const std::string& path, const Row& bytes) {
  // Binary mode keeps Windows from expanding 0x0A bytes in the data. The stream closes on return,
  // so the file is complete before srec_cat opens it.
  std::ofstream f(path, std::ios::binary);
  f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Shaped like a PIC18 build: code, a stretch across a 64K boundary, user ID,
// configuration and EEPROM rows.
struct Region {
  std::uint32_t address;
  std::size_t length;
};
const Region REGIONS[] = {{0x0, 0x240}, {0x600, 40000}, {0x1FFF0, 0x30}, {0x200000, 8}, {0x300000, 14}, {0xF00000, 256}};

}  // namespace

TEST(SrecInterop, SrecCatReadsOurFileIntoTheSameBytes) {
  if (!have_srec_cat()) GTEST_SKIP() << "srec_cat is not installed";
  TempDir dir;
  ImageDict d;
  for (const auto& r : REGIONS)
    for (std::size_t off = 0; off < r.length; off += 16) {
      const auto a = r.address + static_cast<std::uint32_t>(off);
      // The last row of a region takes what is left: the 14 bytes at 0x300000 make one short row.
      d.store(a, testing_image::pattern_row(a, std::min<std::size_t>(16, r.length - off)));
    }
  d.store(0xFFF8, testing_image::pattern_row(0xFFF8, 16));  // one record running across 64K
  // An Intel HEX record counts its data in one byte, at most 255, so 700 bytes need at least three
  // records.
  d.store(0x40000, testing_image::pattern_row(0x40000, 700));  // longer than one record holds
  const auto path = dir.write("ours.hex", intelhex::write_intelhex(d));
  // Four address bytes force S3 records, the one kind parse_s3 reads; shorter addresses would give
  // S1 or S2 records, which it skips.
  EXPECT_EQ(parse_s3(srec_cat({path, "-Intel", "-Output", "-", "-Motorola", "-address-length=4"})), byte_map(d));
}

TEST(SrecInterop, WeReadSrecCatFilesIntoTheSameBytes) {
  if (!have_srec_cat()) GTEST_SKIP() << "srec_cat is not installed";
  TempDir dir;
  std::vector<std::string> inputs;
  ByteMap expected;
  for (const auto& r : REGIONS) {
    const Row bytes = testing_image::pattern_row(r.address, r.length);
    const std::string bin = dir.file("region" + std::to_string(r.address) + ".bin");
    write_binary(bin, bytes);
    // A raw binary carries no addresses, so the offset moves its bytes to the region's start. It
    // must directly follow the file it applies to.
    inputs.insert(inputs.end(), {bin, "-Binary", "-offset", std::to_string(r.address)});
    for (std::size_t i = 0; i < bytes.size(); ++i) expected[r.address + static_cast<std::uint32_t>(i)] = bytes[i];
  }
  const std::vector<std::vector<std::string>> variants = {
      {},
      {"-address-length=4", "-Output_Block_Size=16"},
      {"-Output_Block_Size=255"},
      {"-Output_Block_Size=7"},
  };
  for (const auto& variant : variants) {
    std::vector<std::string> args = inputs;
    args.insert(args.end(), {"-Output", dir.file("theirs.hex"), "-Intel"});
    args.insert(args.end(), variant.begin(), variant.end());
    srec_cat(args);
    auto ours = intelhex::read_intelhex(dir.file("theirs.hex"));
    ASSERT_TRUE(ours);
    // Compared byte by byte, because the block size changes how the same data is split into rows.
    EXPECT_EQ(byte_map(*ours), expected) << ::testing::PrintToString(variant);
  }
}
