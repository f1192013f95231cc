// The unit's bootloader: start window, entry, framed requests and its flash.
#include <gtest/gtest.h>

#include <numeric>

#include "tests/sim/raw_host.h"

namespace {

using namespace simtest;

// A unit whose bootloader is entered from power-up.
struct Booted {
  explicit Booted(sim::UnitConfig cfg = {}) : unit(cfg), host(open_host(unit)) {
    ok = host.ok() && host.enter_bootloader();
  }
  sim::Unit unit;
  RawHost host;
  bool ok = false;
};

sim::UnitConfig with_zeros(std::uint32_t from, std::uint32_t to) {
  sim::UnitConfig cfg;
  image::ImageDict dict;
  for (std::uint32_t a = from; a < to; a += 16) dict.store(a, image::Row(16, 0x00));
  cfg.flash_in = dict;
  return cfg;
}

TEST(SimBootloader, AnswersTheInformationRequest) {
  struct Case {
    int hardware_id, revision, version;
  } cases[] = {{51, 1, 0x0202}, {57, 3, 0x03FF}};
  for (const auto& c : cases) {
    sim::UnitConfig cfg;
    cfg.hardware_id = c.hardware_id;
    cfg.revision = c.revision;
    cfg.bootloader_version = c.version;
    cfg.device_id = 0x5440;
    Booted b(cfg);
    ASSERT_TRUE(b.ok);
    EXPECT_EQ(b.unit.state(), sim::State::programming);
    auto info = b.host.request({0x00});
    ASSERT_TRUE(info);
    Bytes want{0x00, 0x06, static_cast<std::uint8_t>(c.version & 0xFF), static_cast<std::uint8_t>(c.version >> 8),
               static_cast<std::uint8_t>(c.hardware_id), static_cast<std::uint8_t>(c.revision), 0x40, 0x54, 0, 0};
    EXPECT_EQ(*info, want);
  }
}

TEST(SimBootloader, BadFramesAndUnknownOpcodesGetNoReply) {
  Booted b;
  ASSERT_TRUE(b.ok);
  std::string bad = RawHost::frame({0x00});
  bad[2] ^= 0x01;  // a CRC byte
  b.host.write_text(bad);
  b.host.write_text(RawHost::frame({0x06, 0, 0, 0, 0}));
  b.host.write_text(RawHost::frame({0x01, 0, 0}));  // too short to be a read
  b.host.drain(0.2);
  EXPECT_EQ(b.host.text, "");
  // The bootloader is still listening.
  EXPECT_TRUE(b.host.request({0x00}));
  auto c = b.unit.counters();
  EXPECT_EQ(c.bad_frames, 1u);
  EXPECT_EQ(c.requests[0x00], 1u);
  EXPECT_EQ(c.requests[0x06], 1u);
}

TEST(SimBootloader, CanBeEnteredAgainFromProgrammingMode) {
  // A host whose information read failed starts the whole entry over.
  Booted b;
  ASSERT_TRUE(b.ok);
  b.host.write_text("garbage");
  b.host.write_text(handshake::POKE);
  EXPECT_TRUE(b.host.wait_text(handshake::BOOT_ANNOUNCE, 0.5));
  b.host.text.clear();
  b.host.write_text(handshake::BOOT_UNLOCK);
  EXPECT_TRUE(b.host.wait_text("\n", 0.5));
  EXPECT_EQ(b.host.request({0x00}).value_or(Bytes{}).size(), 10u);
  // Inside a frame the same bytes are data: a read of 'x' (0x78) bytes is no poke.
  EXPECT_EQ(b.host.request({0x01, 0x00, 0x06, 0x00, 0x00, 'x', 0x00}).value_or(Bytes{}).size(), 0x78u);
  EXPECT_EQ(b.unit.counters().unlocks, 2u);
}

TEST(SimBootloader, WritingOnlyClearsBitsUntilErased) {
  Booted b;
  ASSERT_TRUE(b.ok);
  const std::uint32_t at = 0x800;
  auto write = [&](std::uint8_t v) { return b.host.request(write_flash(at, Bytes(64, v))); };
  auto read = [&] { return b.host.request(read_flash(at, 64)); };

  EXPECT_EQ(write(0xF0), Bytes{0x04});
  EXPECT_EQ(read(), Bytes(64, 0xF0));
  EXPECT_EQ(write(0x0F), Bytes{0x04});
  EXPECT_EQ(read(), Bytes(64, 0x00));  // over unerased flash the write reads back wrong
  EXPECT_EQ(b.host.request(erase_flash(at, 1)), Bytes{0x03});
  EXPECT_EQ(read(), Bytes(64, 0xFF));
  EXPECT_EQ(write(0x0F), Bytes{0x04});
  EXPECT_EQ(read(), Bytes(64, 0x0F));
}

TEST(SimBootloader, EraseCountsBlocksBackFromTheEndAddress) {
  Booted b(with_zeros(0x400, 0x1800));
  ASSERT_TRUE(b.ok);
  // end 0x1680 with 67 blocks: 0x600 up to 0x16BF.
  ASSERT_EQ(b.host.request(erase_flash(0x1680, 67)), Bytes{0x03});
  auto flash = b.unit.flash();
  EXPECT_EQ(flash[0x5FF], 0x00);
  EXPECT_EQ(flash[0x16C0], 0x00);
  EXPECT_TRUE(std::all_of(flash.begin() + 0x600, flash.begin() + 0x16C0, [](auto v) { return v == 0xFF; }));
}

TEST(SimBootloader, ProtectsItsOwnAreaAndIgnoresAddressesAbove64K) {
  Booted b(with_zeros(0x400, 0x800));
  ASSERT_TRUE(b.ok);
  auto before = b.unit.flash();
  // Erase 0x400..0x67F: only the blocks from 0x600 change.
  EXPECT_EQ(b.host.request(erase_flash(0x640, 10)), Bytes{0x03});
  // Write across the boundary: only from 0x600 on.
  EXPECT_EQ(b.host.request(write_flash(0x5C0, Bytes(128, 0x12))), Bytes{0x04});
  auto after = b.unit.flash();
  EXPECT_TRUE(std::equal(before.begin(), before.begin() + 0x600, after.begin()));
  EXPECT_EQ(after[0x600], 0x12);
  EXPECT_EQ(after[0x640], 0xFF);

  // Above 64 KB nothing is written and reads give zeros; a block count of 0 still confirms.
  EXPECT_EQ(b.host.request(write_flash(0x10200, {})), Bytes{0x04});
  EXPECT_EQ(b.host.request(write_flash(0xFFC0, Bytes(128, 0x12))), Bytes{0x04});
  auto top = b.host.request(read_flash(0xFFF0, 32));
  Bytes want(16, 0x12);
  want.resize(32, 0x00);
  EXPECT_EQ(top, want);
  EXPECT_EQ(b.unit.flash().size(), 0x10000u);
}

TEST(SimBootloader, ReadsEepromAndFlashCrc) {
  sim::UnitConfig cfg;
  cfg.eeprom_size = 256;
  cfg.eeprom_in = Bytes(256);
  std::iota(cfg.eeprom_in->begin(), cfg.eeprom_in->end(), 0);
  Booted b(cfg);
  ASSERT_TRUE(b.ok);
  // 512 bytes of a 256-byte EEPROM: its address wraps.
  auto ee = b.host.request({0x05, 0xF0, 0x00, 0, 0, 0x00, 0x02});
  ASSERT_TRUE(ee);
  ASSERT_EQ(ee->size(), 512u);
  EXPECT_EQ((*ee)[0], 0xF0);
  EXPECT_EQ((*ee)[16], 0x00);
  auto span = b.host.request(read_flash(0x600, 256));
  auto crc = b.host.request({0x02, 0x00, 0x06, 0x00, 0x00, 0x00, 0x01});
  ASSERT_TRUE(span && crc);
  auto want = crc16::crc16(*span);
  EXPECT_EQ(*crc, (Bytes{want[0], want[1]}));
}

TEST(SimBootloader, UnplugDuringARead) {
  Booted b;
  ASSERT_TRUE(b.ok);
  ASSERT_TRUE(b.host.write_text(RawHost::frame(read_flash(0x600, 16384))));
  ASSERT_TRUE(b.host.wait_text(std::string(1, '\x0F'), 1.0));
  b.unit.unplug();
  b.host.drain(0.2);
  EXPECT_TRUE(b.host.gone);
  EXPECT_FALSE(b.host.take_frame());  // the reply never completed
  EXPECT_FALSE(b.host.send({0xF1}));
  EXPECT_EQ(b.unit.state(), sim::State::unplugged);
}

TEST(SimBootloader, StartWindowThenApplicationOrStay) {
  image::ImageDict app{{0x600, {0xEF, 0x10, 0xF0, 0x03}}};
  struct Case {
    std::optional<image::ImageDict> flash;
    sim::State after_window;
  } cases[] = {{app, sim::State::application}, {std::nullopt, sim::State::bootloader}};
  for (const auto& c : cases) {
    sim::UnitConfig cfg;
    cfg.flash_in = c.flash;
    cfg.start_window = 0.2;
    sim::Unit unit(cfg);
    RawHost host = open_host(unit);
    host.cookie({1, 2, 3, 4});
    host.set_speed(250000);
    host.drain(0.4);
    EXPECT_EQ(unit.state(), c.after_window);
    host.text.clear();
    host.write_text(handshake::POKE);
    host.drain(0.1);
    // Without an application the bootloader keeps announcing on the poke.
    EXPECT_EQ(host.text == handshake::BOOT_ANNOUNCE, c.after_window == sim::State::bootloader);
  }
}

TEST(SimBootloader, RunRequestStartsTheApplication) {
  Booted b;
  ASSERT_TRUE(b.ok);
  ASSERT_EQ(b.host.request(write_flash(0x600, Bytes(64, 0x12))), Bytes{0x04});
  b.host.write_text(RawHost::frame({0x08}));
  EXPECT_TRUE(b.unit.wait_for_state(sim::State::application, 1.0));
  b.host.set_speed(115200);
  EXPECT_TRUE(b.host.wait_text("DBG uptime=", 2.0));
  EXPECT_EQ(b.unit.counters().app_starts, 1u);
}

}  // namespace
