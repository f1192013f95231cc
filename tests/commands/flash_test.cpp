// The flashing sequence against a scripted bootloader with 64 KB of flash:
// the identity test, write order and erase span, what a failed write, erase
// or read-back does to the pass, and images whose rows leave gaps.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "bootloader/commands.h"
#include "bootloader/msg.h"
#include "fake_unit.h"
#include "image/intelhex.h"
#include "protocol/crc16.h"
#include "util/trace.h"

namespace {

using commands::Bytes;
using commands::Failure;
using commands::Reason;
using fake::FakeBootloader;

// An application image of `appsize` bytes without gaps: the entry jump, the
// identity bytes, then 16-byte rows.
image::ImageDict make_image(std::size_t appsize, std::uint8_t hw = 51, std::uint8_t rev = 1) {
  image::ImageDict app;
  app.store(0x600, {0xEF, 0x10, 0xF0, 0x00});
  app.store(0x604, {hw, rev, 76, 0});
  std::uint32_t address = 0x608;
  for (std::size_t left = appsize - 8; left > 0;) {
    const std::size_t n = std::min<std::size_t>(16, left);
    image::Row row(n);
    for (std::size_t i = 0; i < n; ++i) row[i] = static_cast<std::uint8_t>((address + i) * 37 + 11);
    app.store(address, row);
    address += static_cast<std::uint32_t>(n);
    left -= n;
  }
  return app;
}

commands::BootloaderInfo unit_info(std::uint8_t hw, std::uint8_t rev) {
  commands::BootloaderInfo info;
  info.version = 0x0202;
  info.hardwareid = hw;
  info.revisionid = rev;
  return info;
}

class Flashing : public fake::UnitTest<FakeBootloader> {
 protected:
  void SetUp() override {
    UnitTest::SetUp();
    port->baud = 250000;
    link.bootloader_info = unit_info(51, 1);
  }

  std::vector<std::uint32_t> write_addresses() const {
    std::vector<std::uint32_t> out;
    for (const auto& r : unit->requests_with(0x04)) out.push_back(FakeBootloader::address_of(r));
    return out;
  }

  // True when the unit's flash holds the laid image over [0x600, end).
  bool flash_holds(const image::ImageDict& app, std::uint32_t end) const {
    const auto mem = image::convert_dict_to_memory(app).memory;
    return std::equal(mem.begin() + 0x600, mem.begin() + end, unit->flash.begin() + 0x600);
  }
};

// The requests of a pass as one letter each: Erase, Write, Read.
std::string request_order(const FakeBootloader& unit) {
  std::string order;
  for (const auto& r : unit.requests) order += r[0] == 0x03 ? 'E' : r[0] == 0x04 ? 'W' : r[0] == 0x01 ? 'R' : '?';
  return order;
}

TEST_F(Flashing, ErasesAndChecksTheEntryChunkFirstAndWritesItOnlyAfterTheRestReadsBack) {
  std::fill(unit->flash.begin() + 0x600, unit->flash.end(), 0x00);  // an old application everywhere
  const auto app = make_image(4096);
  ASSERT_TRUE(commands::_flash_program(link, app));

  // The entry chunk's 16 blocks, read back erased; then the rest of the span.
  EXPECT_EQ(request_order(*unit), "ERE" "WWWWW" "R" "W" "R");
  const auto erases = unit->requests_with(0x03);
  ASSERT_EQ(erases.size(), 2u);
  EXPECT_EQ(erases[0], (Bytes{0x03, 0xFF, 0x09, 0x00, 0x00, 16}));
  EXPECT_EQ(erases[1], (Bytes{0x03, 0x80, 0x16, 0x00, 0x00, 51}));
  EXPECT_EQ(write_addresses(), (std::vector<std::uint32_t>{0x1A00, 0x1600, 0x1200, 0xE00, 0xA00, 0x600}));
  for (const auto& w : unit->requests_with(0x04)) EXPECT_EQ(w.size(), 6u + 1024u);
  // The entry chunk, everything above it up to the end of the span, the entry chunk.
  const auto reads = unit->requests_with(0x01);
  ASSERT_EQ(reads.size(), 3u);
  EXPECT_EQ(reads[0], (Bytes{0x01, 0x00, 0x06, 0x00, 0x00, 0x00, 0x04}));
  EXPECT_EQ(reads[1], (Bytes{0x01, 0x00, 0x0A, 0x00, 0x00, 0x80, 0x0C}));
  EXPECT_EQ(reads[2], reads[0]);
  EXPECT_TRUE(trace.contains("Programming from prog\nHardware id: 51/51\nFileinfo: hardwareID=7051 revision=1\n"));
  EXPECT_TRUE(trace.contains("Erase app : 0x0600->0x1680\n"));
  EXPECT_TRUE(trace.contains("\nThe write process: "));

  EXPECT_TRUE(flash_holds(app, 0x1600));
  // The erase reached past the image; what lies beyond its blocks is untouched.
  EXPECT_EQ(unit->flash[0x16BF], 0xFF);
  EXPECT_EQ(unit->flash[0x16C0], 0x00);
}

TEST_F(Flashing, AUnitThatRefusesOrLiesNeverHoldsARunnableHalfImage) {
  // At every request and at the end the unit holds its old image whole, the
  // new one read back whole, or an erased entry jump, so that the bootloader
  // keeps control. The one exception is the read that checks the entry
  // chunk just written: its answer decides, and the chunk is erased again.
  const auto app = make_image(4096);
  const auto want = image::convert_dict_to_memory(app).memory;
  const std::uint32_t last = 0x1680;
  auto is_write_to = [](const Bytes& r, std::uint32_t at) { return r[0] == 0x04 && FakeBootloader::address_of(r) == at; };
  auto is_entry_erase = [](const Bytes& r) { return r[0] == 0x03 && FakeBootloader::address_of(r) == 0x9FF; };
  struct Case {
    const char* name;
    std::function<std::optional<std::string>(FakeBootloader&, const Bytes&)> script;
    Failure failure;
    const char* order;  // the requests, as request_order writes them
  } cases[] = {
      {"entry erase refused",
       [&](FakeBootloader&, const Bytes& r) {
         return is_entry_erase(r) ? std::optional<std::string>(FakeBootloader::refusal()) : std::nullopt;
       },
       Failure(Reason::erase, "erasing at 0x0600 failed", 0x600), "EEEEE"},
      {"entry erase confirmed, not done",
       [&](FakeBootloader&, const Bytes& r) {
         return is_entry_erase(r) ? std::optional<std::string>(fake::frame({0x03})) : std::nullopt;
       },
       Failure(Reason::erase, "erasing at 0x0600 failed", 0x600), "ER"},
      {"erase above the entry refused",
       [&](FakeBootloader&, const Bytes& r) {
         return r[0] == 0x03 && !is_entry_erase(r) ? std::optional<std::string>(FakeBootloader::refusal())
                                                    : std::nullopt;
       },
       Failure(Reason::erase, "erasing at 0x0a00 failed", 0xA00), "EREEEEE"},
      {"erase above the entry confirmed, not done",
       [&](FakeBootloader&, const Bytes& r) {
         return r[0] == 0x03 && !is_entry_erase(r) ? std::optional<std::string>(fake::frame({0x03})) : std::nullopt;
       },
       Failure(Reason::verify, "verify failed at 0x0a00", 0xA00), "ERE" "WWWWW" "R"},
      {"a byte above the entry that does not take",
       [&](FakeBootloader& u, const Bytes& r) {
         if (r[0] == 0x01) u.flash[0x1234] = 0x00;
         return std::optional<std::string>();
       },
       Failure(Reason::verify, "verify failed at 0x1234", 0x1234), "ERE" "WWWWW" "R"},
      {"a byte of the entry chunk that does not take",
       [&](FakeBootloader& u, const Bytes& r) {
         if (r[0] == 0x01 && !u.requests_with(0x04).empty() && is_write_to(u.requests_with(0x04).back(), 0x600))
           u.flash[0x700] = 0x00;
         return std::optional<std::string>();
       },
       Failure(Reason::verify, "verify failed at 0x0700", 0x700), "ERE" "WWWWW" "R" "W" "R" "E"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    link.bootloader_info = unit_info(51, 1);
    std::fill(unit->flash.begin() + 0x600, unit->flash.end(), 0x00);
    const auto old_flash = unit->flash;
    auto allowed = [&] {
      const auto& f = unit->flash;
      return f == old_flash || std::equal(want.begin() + 0x600, want.begin() + last, f.begin() + 0x600) ||
             std::all_of(f.begin() + 0x600, f.begin() + 0x604, [](std::uint8_t b) { return b == 0xFF; });
    };
    // From the entry chunk's write until it is erased again.
    bool entry_unchecked = false;
    unit->script = [&](const Bytes& r, std::size_t) {
      const auto reply = c.script(*unit, r);
      EXPECT_TRUE(allowed() || entry_unchecked) << "before request " << unit->requests.size();
      if (is_write_to(r, 0x600)) entry_unchecked = true;
      if (is_entry_erase(r)) entry_unchecked = false;
      return reply;
    };
    const auto result = commands::_flash_program(link, app);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.failure(), c.failure);
    EXPECT_EQ(request_order(*unit), c.order);
    EXPECT_TRUE(allowed());
    EXPECT_FALSE(std::equal(want.begin() + 0x600, want.begin() + last, unit->flash.begin() + 0x600));
  }
}

TEST_F(Flashing, ReadBackAsksForNoMoreThanThePortCarries) {
  // A port whose path carries 1,024-byte replies (the macOS converter's).
  port->read_chunk = 1024;
  ASSERT_TRUE(commands::_flash_program(link, make_image(4096)));
  std::vector<std::uint32_t> starts;
  for (const auto& r : unit->requests_with(0x01)) {
    EXPECT_LE(r[5] | (r[6] << 8), 1024);
    starts.push_back(FakeBootloader::address_of(r));
  }
  // The entry chunk's erase, the chunks above it, the entry chunk written.
  EXPECT_EQ(starts, (std::vector<std::uint32_t>{0x600, 0xA00, 0xE00, 0x1200, 0x1600, 0x600}));
}

TEST_F(Flashing, AFailedChunkEndsThePassAndLeavesTheLowerChunksUnwritten) {
  unit->script = [](const Bytes& r, std::size_t) {
    return r[0] == 0x04 && FakeBootloader::address_of(r) == 0x1200
               ? std::optional<std::string>(FakeBootloader::refusal())
               : std::nullopt;
  };
  EXPECT_FALSE(commands::_flash_program(link, make_image(4096)));
  std::vector<std::uint32_t> expected = {0x1A00, 0x1600};
  expected.insert(expected.end(), 10, 0x1200);
  EXPECT_EQ(write_addresses(), expected);
  EXPECT_EQ(unit->requests_with(0x01).size(), 1u);  // the entry chunk's erase checked, nothing more
  // The entry jump stays erased, so the unit stays in its bootloader.
  EXPECT_EQ(unit->flash[0x600], 0xFF);
}

std::vector<int> read_counts(const FakeBootloader& unit) {
  std::vector<int> out;
  for (const auto& r : unit.requests_with(0x01)) out.push_back(r[5] | (r[6] << 8));
  return out;
}

TEST_F(Flashing, ReadBackHalvesItsRequestsAfterAFailedReply) {
  // A path that spoils every reply longer than 2,048 bytes, as a noisy line
  // spoils nearly every long one.
  unit->script = [](const Bytes& r, std::size_t) {
    return r[0] == 0x01 && (r[5] | (r[6] << 8)) > 2048 ? std::optional<std::string>(FakeBootloader::garbage())
                                                         : std::nullopt;
  };
  const auto app = make_image(8192);  // the span above the entry chunk: 0xA00 up to 0x2680
  const auto result = commands::_flash_program(link, app);
  ASSERT_TRUE(result) << result;
  EXPECT_EQ(read_counts(*unit), (std::vector<int>{1024, 7296, 3648, 1824, 1824, 1824, 1824, 1024}));
  EXPECT_TRUE(flash_holds(app, 0x2600));
}

TEST_F(Flashing, ReadBackEndsWhenTheUnitNoLongerAnswersIt) {
  // Above the entry chunk the reads go wrong: what the unit sends in place of
  // the n-th reply there (n from 1); the entry chunk's own reads pass.
  const Failure gone(Reason::read_back, "the unit stopped answering the read-back at 0x0a00", 0xA00);
  struct Case {
    const char* name;
    std::function<std::optional<std::string>(int n)> reply;
    std::vector<int> counts;
    std::optional<Failure> failure;  // none: the pass verifies
  } cases[] = {
      // Each spoilt reply halves the requests, then ten more at the smallest.
      {"garbage", [](int) { return FakeBootloader::garbage(); },
       {1024, 3200, 1600, 1024, 1024, 1024, 1024, 1024, 1024, 1024, 1024, 1024, 1024},
       Failure(Reason::read_back, "read-back failed at 0x0a00", 0xA00)},
      // It has reset: it announces its bootloader, which answers no frame.
      {"announced, then silent", [](int n) { return std::string(n == 1 ? "~VBL>" : ""); }, {1024, 3200, 1600}, gone},
      {"silent", [](int) { return std::string(); }, {1024, 3200, 1600}, gone},
      // A request whose STX was lost reads as pokes, which the bootloader
      // answers with its announcement: it has not left programming mode.
      {"announced, then answering",
       [](int n) { return n == 1 ? std::optional<std::string>("~VBL>") : std::nullopt; }, {1024, 3200, 1600, 1600, 1024},
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    link.bootloader_info = unit_info(51, 1);
    int n = 0;
    unit->script = [&](const Bytes& r, std::size_t) {
      return r[0] == 0x01 && FakeBootloader::address_of(r) != 0x600 ? c.reply(++n) : std::nullopt;
    };
    const auto result = commands::_flash_program(link, make_image(4096));
    EXPECT_EQ(read_counts(*unit), c.counts);
    if (!c.failure) {
      EXPECT_TRUE(result) << result;
      continue;
    }
    ASSERT_FALSE(result);
    EXPECT_EQ(result.failure(), *c.failure);
    EXPECT_EQ(unit->flash[0x600], 0xFF);  // the entry chunk was never written
  }
}

TEST_F(Flashing, AReplyCutOffMidFrameIsAskedForAgainWithoutSittingOutItsTimeLimit) {
  // The first read above the entry chunk loses its last 100 bytes, ETX and all.
  unit->script = [this](const Bytes& r, std::size_t) {
    if (r[0] != 0x01 || FakeBootloader::address_of(r) != 0xA00 || unit->requests_with(0x01).size() > 2)
      return std::optional<std::string>();
    const std::size_t count = r[5] | (r[6] << 8);
    const std::string whole = fake::frame(Bytes(unit->flash.begin() + 0xA00, unit->flash.begin() + 0xA00 + count));
    return std::optional<std::string>(whole.substr(0, whole.size() - 100));
  };
  const auto app = make_image(4096);
  ASSERT_TRUE(commands::_flash_program(link, app));
  EXPECT_EQ(read_counts(*unit), (std::vector<int>{1024, 3200, 1600, 1600, 1024}));
  EXPECT_TRUE(trace.contains("send: the reply stopped after "));
  EXPECT_EQ(clock->timeouts(), 0);
  EXPECT_LT(clock->skipped(), 1.0);  // one gap, not the read's five-second limit
}

TEST_F(Flashing, AConverterLostMidPassEndsItWithoutRetries) {
  // Gone at the third write: no further request of any kind goes out.
  unit->script = [this](const Bytes& r, std::size_t) {
    if (r[0] == 0x04 && unit->requests_with(0x04).size() == 3) {
      port->connected = false;
      return std::optional<std::string>("");
    }
    return std::optional<std::string>();
  };
  EXPECT_FALSE(commands::_flash_program(link, make_image(8192)));
  EXPECT_EQ(unit->requests_with(0x04).size(), 3u);
  EXPECT_EQ(unit->requests_with(0x01).size(), 1u);  // the entry chunk's erase checked, no read-back
  EXPECT_LT(clock->skipped(), 0.1);  // no time limit or pause was sat out
}

TEST_F(Flashing, AWriteThatDoesNotGoOutEndsThePassAsDisconnectedAtOnce) {
  // The third write request never leaves the host: the converter took no
  // report, while it still counts as present.
  unit->script = [this](const Bytes& r, std::size_t) {
    if (r[0] == 0x04 && unit->requests_with(0x04).size() == 2) port->writes_go_out = false;
    return std::optional<std::string>();
  };
  const auto result = commands::_flash_program(link, make_image(8192));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.failure().reason, Reason::disconnected) << result;
  EXPECT_EQ(unit->requests_with(0x04).size(), 2u);
  EXPECT_EQ(unit->requests_with(0x01).size(), 1u);  // the entry chunk's erase checked, no read-back
  EXPECT_EQ(clock->timeouts(), 0);  // no reply was waited for
  EXPECT_LT(clock->skipped(), 0.1);  // nor a retry's pause sat out
}

TEST_F(Flashing, ReadBackRepliesOfTheWrongLengthAreNotTakenAsFlash) {
  // A late write confirmation where the read reply should be, and replies
  // cut short: neither may be laid over the image to compare.
  struct Case {
    const char* name;
    std::function<std::optional<std::string>(const Bytes&, std::size_t)> script;
  };
  const Case cases[] = {
      {"write confirmation first",
       [this](const Bytes& r, std::size_t) {
         if (r[0] != 0x01 || unit->requests_with(0x01).size() > 1) return std::optional<std::string>();
         return std::optional<std::string>(fake::frame({0x04}));
       }},
      {"always 64 bytes short",
       [this](const Bytes& r, std::size_t) {
         if (r[0] != 0x01) return std::optional<std::string>();
         const std::uint32_t at = FakeBootloader::address_of(r);
         const std::size_t count = (r[5] | (r[6] << 8)) - 64;
         return std::optional<std::string>(fake::frame(Bytes(unit->flash.begin() + at, unit->flash.begin() + at + count)));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    unit->script = c.script;
    const auto result = commands::_flash_program(link, make_image(16));
    if (std::string(c.name) == "write confirmation first") {
      EXPECT_TRUE(result) << result;  // the next request reads the flash itself
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.failure(), Failure(Reason::read_back, "read-back failed at 0x0600", 0x600));
    }
  }
}

// Rows that leave a gap: appsize counts 24 bytes, but the image reaches 0x3010.
// Every byte of it must be erased, written and read back.
image::ImageDict gapped_image() {
  image::ImageDict app = make_image(8);
  app.store(0x3000, image::Row(16, 0x3C));
  return app;
}

TEST_F(Flashing, ImageWithGapsIsErasedWrittenAndVerifiedToItsTop) {
  std::fill(unit->flash.begin() + 0x600, unit->flash.end(), 0x00);
  const auto app = gapped_image();
  ASSERT_TRUE(commands::_flash_program(link, app));
  EXPECT_TRUE(trace.contains("Erase app : 0x0600->0x3090\n"));
  EXPECT_TRUE(flash_holds(app, 0x3010));
  EXPECT_EQ(write_addresses().front(), 0x3200u);
}

TEST_F(Flashing, ImageWithGapsFailsWhenItsTopDoesNotReadBack) {
  // The unit confirms the chunk that holds the top rows but keeps nothing.
  unit->script = [](const Bytes& r, std::size_t) {
    return r[0] == 0x04 && FakeBootloader::address_of(r) == 0x2E00 ? std::optional<std::string>(fake::frame({0x04}))
                                                                     : std::nullopt;
  };
  EXPECT_FALSE(commands::_flash_program(link, gapped_image()));
  EXPECT_TRUE(trace.contains("***** Verify fail: addr=0x3000 0x3c!=0xff *****"));
}

TEST_F(Flashing, WriteListCoversTheImageAndOneChunkAbove) {
  const auto laid = commands::lay_image(make_image(4096));
  EXPECT_EQ(commands::last_erase_address(laid), 0x1680u);
  const auto chunks = commands::write_list(laid);
  ASSERT_EQ(chunks.size(), 6u);
  EXPECT_EQ(chunks.back().first, 0x1A00u);
  EXPECT_EQ(chunks.back().second, Bytes(1024, 0xFF));

  // An application that reaches the top of memory: the last chunks are cut
  // at the end of the memory image.
  image::ImageDict top = make_image(8);
  for (std::uint32_t a = 0x608; a < 0x10000; a += 16) top.store(a, image::Row(16, 0x11));
  const auto top_chunks = commands::write_list(commands::lay_image(top));
  EXPECT_EQ(top_chunks[top_chunks.size() - 2].first, 0xFE00u);
  EXPECT_EQ(top_chunks[top_chunks.size() - 2].second.size(), 512u);
  EXPECT_EQ(top_chunks.back().first, 0x10200u);
  EXPECT_TRUE(top_chunks.back().second.empty());
}

// The flash the unit holds when `app` was written to erased flash.
std::vector<std::uint8_t> flash_of(const image::ImageDict& app) {
  auto flash = image::convert_dict_to_memory(app).memory;
  std::fill(flash.begin(), flash.begin() + 0x600, 0xFF);
  return flash;
}

image::ImageDict with_byte(image::ImageDict app, std::uint32_t address, std::uint8_t value) {
  app.store(address, {value});
  return app;
}

// The first block an erase request names and the end of the last one.
std::pair<std::uint32_t, std::uint32_t> erased_by(const Bytes& erase) {
  const std::uint32_t top = FakeBootloader::address_of(erase) / 64 * 64 + 64;
  return {top - erase[5] * 64u, top};
}

TEST_F(Flashing, FastPassWritesOnlyTheChangedChunksWithTheEntryRowErasedFirstAndWrittenLast) {
  const auto base = make_image(8192);  // chunks 0x600 ... 0x2200, span up to 0x2680
  struct Case {
    const char* name;
    image::ImageDict old_image, new_image;
    std::vector<std::uint32_t> writes;  // top down; empty: nothing erased or written
  } cases[] = {
      {"nothing changed", base, base, {}},
      {"one byte in the middle", base, with_byte(base, 0x1605, 0x00), {0x1600, 0x600}},
      {"the last chunk only", base, with_byte(base, 0x25FF, 0x00), {0x2200, 0x600}},
      {"the entry chunk only", base, with_byte(base, 0x700, 0x00), {0x600}},
      {"grown by a chunk", base, make_image(9216), {0x2600, 0x600}},
      // The span ends at 0x2680: the old code above it stays, as a whole pass leaves it.
      {"shrunk by a chunk", make_image(9216), base, {0x2600, 0x600}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    link.bootloader_info = unit_info(51, 1);
    link.pass = {};
    unit->flash = flash_of(c.old_image);
    const auto before = unit->flash;
    const auto fast = commands::_fast_flash_program(link, c.new_image);
    ASSERT_EQ(fast.result, commands::FastResult::done) << (fast.failure ? fast.failure->text() : "");

    EXPECT_EQ(write_addresses(), c.writes);
    EXPECT_EQ(link.pass.chunks_written, c.writes.size());
    const std::uint32_t last = commands::last_erase_address(commands::lay_image(c.new_image));
    EXPECT_TRUE(flash_holds(c.new_image, last));
    if (c.writes.empty()) {
      EXPECT_TRUE(unit->requests_with(0x03).empty());
      EXPECT_TRUE(trace.contains("unit already holds the image\n"));
      continue;
    }
    // The entry row is erased before any other erase or write and written
    // after every other write; each chunk written was erased just before.
    std::vector<Bytes> changes;
    for (const auto& r : unit->requests)
      if (r[0] == 0x03 || r[0] == 0x04) changes.push_back(r);
    ASSERT_EQ(changes.front()[0], 0x03);
    EXPECT_EQ(erased_by(changes.front()), std::make_pair(0x600u, 0xA00u));
    EXPECT_EQ(changes.back()[0], 0x04);
    EXPECT_EQ(FakeBootloader::address_of(changes.back()), 0x600u);
    for (std::size_t k = 1; k + 1 < changes.size(); ++k) {
      if (changes[k][0] != 0x04) continue;
      const std::uint32_t at = FakeBootloader::address_of(changes[k]);
      EXPECT_NE(at, 0x600u);
      ASSERT_EQ(changes[k - 1][0], 0x03);
      EXPECT_EQ(erased_by(changes[k - 1]).first, at);
    }
    // Nothing above the blocks of the span was touched.
    const std::uint32_t above = (last / 64 + 1) * 64;
    EXPECT_TRUE(std::equal(before.begin() + above, before.end(), unit->flash.begin() + above));
  }
}

TEST_F(Flashing, FastPassGivesWayToAWholePassWhenTheUnitRefusesOrLies) {
  const auto base = make_image(8192);
  const auto changed = with_byte(base, 0x1605, 0x00);
  struct Case {
    const char* name;
    std::function<std::optional<std::string>(const Bytes&, std::size_t)> script;
    bool entry_erased;  // after the fast pass gave up
  } cases[] = {
      {"entry erase refused",
       [](const Bytes& r, std::size_t) {
         return r[0] == 0x03 ? std::optional<std::string>(FakeBootloader::refusal()) : std::nullopt;
       },
       false},
      {"write refused",
       [](const Bytes& r, std::size_t) {
         return r[0] == 0x04 ? std::optional<std::string>(FakeBootloader::refusal()) : std::nullopt;
       },
       true},
      // Confirmed, not done: the read-back before the entry row catches it.
      {"write confirmed but not done",
       [](const Bytes& r, std::size_t) {
         return r[0] == 0x04 ? std::optional<std::string>(fake::frame({0x04})) : std::nullopt;
       },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    link.bootloader_info = unit_info(51, 1);
    unit->flash = flash_of(base);
    unit->script = c.script;
    const auto fast = commands::_fast_flash_program(link, changed);
    EXPECT_EQ(fast.result, commands::FastResult::fall_back);
    EXPECT_TRUE(fast.failure);
    if (c.entry_erased) {
      EXPECT_EQ(unit->flash[0x600], 0xFF);
      EXPECT_TRUE(unit->requests_with(0x04).empty() ||
                  FakeBootloader::address_of(unit->requests_with(0x04).back()) != 0x600u);
    } else {
      EXPECT_TRUE(unit->requests_with(0x04).empty());
    }
  }
}

TEST_F(Flashing, FastPassConfirmsByTheUnitsCrcOnlyWhatItsReplyMatchesAndReadsBackTheRest) {
  // The unit holds A, verified by the last pass; B differs from it in the
  // chunk at 0x1600. The chunks both hold alike are two runs: 0x600-0x15FF
  // and 0x1A00 up to the end of the span.
  const auto a = make_image(8192);
  // The row at 0x1608 again with one byte changed, so that B ends where A does.
  auto b = a;
  image::Row row(16);
  for (std::uint32_t i = 0; i < 16; ++i) row[i] = static_cast<std::uint8_t>((0x1608 + i) * 37 + 11);
  row[5] ^= 0xFF;
  b.store(0x1608, row);
  commands::KnownFlash known;
  known.memory = commands::lay_image(a).mem.memory;
  known.last = commands::last_erase_address(commands::lay_image(a));
  known.unit = unit_info(51, 1);
  auto reply_to_crc = [](std::function<std::string(const Bytes&)> reply) {
    return [reply](const Bytes& r, std::size_t) { return r[0] == 0x02 ? std::optional(reply(r)) : std::nullopt; };
  };
  struct Case {
    const char* name;
    bool known;                        // the pass is given what the last verified pass left
    std::uint8_t known_hardware = 51;  // ... on a unit of this hardware id
    std::function<std::optional<std::string>(const Bytes&, std::size_t)> script;
    std::uint32_t poked = 0;           // an address changed behind the host's back; 0: none
    const char* compare;
    std::size_t crc_requests;
    std::vector<std::uint32_t> writes;
    bool unchanged_read;  // chunks not written were read back
  } cases[] = {
      {"the CRC matches", true, 51, nullptr, 0, "crc", 2, {0x1600, 0x600}, false},
      {"the CRC comes high byte first", true, 51, reply_to_crc([this](const Bytes& r) {
         const std::uint32_t at = FakeBootloader::address_of(r), n = r.at(5) | (r.at(6) << 8);
         const auto low_first = crc16::crc16({unit->flash.data() + at, n});
         return fake::frame({low_first[1], low_first[0]});
       }),
       0, "read", 2, {0x1600, 0x600}, true},
      {"the CRC request refused", true, 51, reply_to_crc([](const Bytes&) { return FakeBootloader::refusal(); }), 0,
       "read", 1, {0x1600, 0x600}, true},
      {"the CRC request unanswered", true, 51, reply_to_crc([](const Bytes&) { return std::string(); }), 0, "read", 1,
       {0x1600, 0x600}, true},
      {"the CRC reply in a frame that fails its check", true, 51,
       reply_to_crc([](const Bytes&) { return std::string("\x0F\x12\x34\x00\x00\x04"); }), 0, "read", 2,
       {0x1600, 0x600}, true},
      // In a run both images hold alike: the unit's CRC (rightly) differs.
      {"a byte changed behind the host's back", true, 51, nullptr, 0x2001, "read", 2, {0x1E00, 0x1600, 0x600}, true},
      {"no verified image yet", false, 51, nullptr, 0, "read", 0, {0x1600, 0x600}, true},
      {"another unit than the one verified", true, 57, nullptr, 0, "read", 0, {0x1600, 0x600}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    link.bootloader_info = unit_info(51, 1);
    unit->flash = flash_of(a);
    if (c.poked) unit->flash[c.poked] ^= 0x5A;
    unit->script = c.script;
    known.unit.hardwareid = c.known_hardware;
    std::optional<commands::KnownFlash> verified;
    const auto fast = commands::_fast_flash_program(link, b, c.known ? &known : nullptr, &verified);
    ASSERT_EQ(fast.result, commands::FastResult::done) << (fast.failure ? fast.failure->text() : "");

    const std::uint32_t last = commands::last_erase_address(commands::lay_image(b));
    EXPECT_TRUE(flash_holds(b, last));
    EXPECT_STREQ(commands::compare_name(link.pass.compare), c.compare);
    EXPECT_EQ(unit->requests_with(0x02).size(), c.crc_requests);
    EXPECT_EQ(write_addresses(), c.writes);
    // Every chunk written is read back; the unchanged run above 0x1A00 only
    // when its CRC did not confirm it.
    auto read_covers = [this](std::uint32_t address) {
      const auto reads = unit->requests_with(0x01);
      return std::any_of(reads.begin(), reads.end(), [address](const Bytes& r) {
        const std::uint32_t at = FakeBootloader::address_of(r);
        return at <= address && address < at + (r.at(5) | (r.at(6) << 8));
      });
    };
    for (std::uint32_t w : c.writes) EXPECT_TRUE(read_covers(w)) << w;
    EXPECT_EQ(read_covers(0x1A00), c.unchanged_read);
    ASSERT_TRUE(verified);
    EXPECT_EQ(verified->last, last);
    EXPECT_TRUE(std::equal(verified->memory.begin() + 0x600, verified->memory.begin() + last,
                           commands::lay_image(b).mem.memory.begin() + 0x600));
  }
}

TEST_F(Flashing, NoRequestReachesPastTheEndOfFlash) {
  // 0xF800 bytes end at 0xFE00: the write list holds an empty chunk at 0x10200.
  // 0xFA00 bytes fill the flash: the span would end at 0x10080.
  for (const std::size_t appsize : {0xF800u, 0xFA00u}) {
    for (const bool fast : {false, true}) {
      SCOPED_TRACE(testing::Message() << appsize << (fast ? " fast" : " full"));
      SetUp();
      link.bootloader_info = unit_info(51, 1);
      const auto app = make_image(appsize);
      const auto fast_pass = fast ? commands::_fast_flash_program(link, app) : commands::FastOutcome{};
      const auto full_pass = fast ? commands::PassResult::verified() : commands::_flash_program(link, app);
      const bool ok = fast ? fast_pass.result == commands::FastResult::done : full_pass.ok();
      ASSERT_TRUE(ok) << (fast_pass.failure ? fast_pass.failure->text() : full_pass.text());
      EXPECT_TRUE(flash_holds(app, 0x600 + static_cast<std::uint32_t>(appsize)));
      for (const auto& r : unit->requests) {
        const std::uint32_t at = FakeBootloader::address_of(r);
        if (r[0] == 0x03) {
          EXPECT_LE(at, 0xFFFFu);
        }
        if (r[0] == 0x04) {
          EXPECT_GT(r[5], 0);
          EXPECT_LE(at + r[5] * 64u, 0x10000u);
        }
        if (r[0] == 0x01) {
          EXPECT_LE(at + (r[5] | (r[6] << 8)), 0x10000u) << std::hex << at;
        }
      }
    }
  }
}

TEST(Identity, ImageMustFitTheUnitsHardwareAndRevision) {
  msg::Link link;
  struct Case {
    int unit_id, unit_rev, image_id, image_rev;
    bool accepted;
    const char* message;
  } cases[] = {
      {51, 1, 51, 1, true, "Hardware id: 51/51\nFileinfo: hardwareID=7051 revision=1\n\n"},
      {57, 1, 51, 1, true, "Programming a 7057 device with the standard 7051 program.\n"},
      {57, 2, 51, 1, false, "Error: Wrong revision!\n"},
      {21, 3, 43, 3, true, "Fileinfo: hardwareID=7043 revision=3\n"},
      {22, 3, 44, 3, true, "Fileinfo: hardwareID=7044 revision=3\n"},
      {51, 1, 57, 1, false, "Error: Wrong hardware! (57!=51)\n"},
      {43, 1, 44, 1, false, "Error: Wrong hardware! (44!=43)\n"},
      {21, 1, 22, 1, false, "Error: Wrong hardware! (22!=21)\n"},
      {51, 1, 0xFF, 0xFF, false, "Error: Wrong hardware! (255!=51)\n"},
      {51, 2, 51, 1, false, "Error: Wrong revision!\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.image_id << " on " << c.unit_id);
    trace::Capture trace;
    link.bootloader_info = unit_info(static_cast<std::uint8_t>(c.unit_id), static_cast<std::uint8_t>(c.unit_rev));
    image::MemoryImage mem{std::vector<std::uint8_t>(0x10000, 0xFF), 8};
    mem.memory[0x604] = static_cast<std::uint8_t>(c.image_id);
    mem.memory[0x605] = static_cast<std::uint8_t>(c.image_rev);
    EXPECT_EQ(commands::validate_before_flash(link, mem).ok(), c.accepted);
    EXPECT_TRUE(trace.contains(c.message)) << trace.text();
    // The silent pairs say nothing about it.
    if (c.unit_id == 21 || c.unit_id == 22) {
      EXPECT_FALSE(trace.contains("Programming a"));
    }
  }
}

class HexSource : public Flashing {
 protected:
  void SetUp() override {
    Flashing::SetUp();
    path = std::filesystem::temp_directory_path() / ("velmor-flash-" + std::to_string(::getpid()) + ".hex");
  }
  void TearDown() override {
    std::filesystem::remove(path);
    Flashing::TearDown();
  }
  void write_file(const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

  std::filesystem::path path;
};

TEST_F(HexSource, WrongImageFailsAsWrongHardwareFromEitherSource) {
  struct Case {
    const char* name;
    image::ImageDict app;
  } cases[] = {{"wrong hardware", make_image(64, 57, 1)}, {"wrong revision", make_image(64, 51, 2)}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto from_dictionary = commands::_flash_program(link, c.app);
    ASSERT_FALSE(from_dictionary);
    EXPECT_EQ(from_dictionary.failure().reason, Reason::wrong_hardware);

    write_file(intelhex::write_intelhex(c.app));
    const auto from_file = commands::_flash_program(link, path.string());
    ASSERT_FALSE(from_file);
    EXPECT_EQ(from_file.failure().reason, Reason::wrong_hardware);
  }
  EXPECT_TRUE(unit->requests.empty());
}

TEST_F(HexSource, FileIsReadFromTheApplicationAreaAndWritten) {
  image::ImageDict app = make_image(2048);
  app.store(0x300000, {1, 2, 3, 4, 5, 6, 7, 8});  // configuration bytes: never written
  write_file(intelhex::write_intelhex(app));
  ASSERT_TRUE(commands::_flash_program(link, path.string()));
  EXPECT_TRUE(trace.contains("Programming: " + path.string() + "\n"));
  EXPECT_TRUE(flash_holds(app, 0x600 + 2048));
}

TEST_F(HexSource, UnreadableFileFailsAndMalformedFileRaises) {
  EXPECT_FALSE(commands::_flash_program(link, path.string()));
  EXPECT_TRUE(trace.contains("Error: Could not read " + path.string() + "!\n"));

  write_file(":020600001234B0\n");
  EXPECT_THROW(commands::_flash_program(link, path.string()), intelhex::HexError);
  EXPECT_TRUE(unit->requests.empty());
}

}  // namespace
