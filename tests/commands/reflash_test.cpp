// The fast pass end to end against a simulated unit that already holds an
// older image: with a unit that lies about what it did, never a success with
// a flash that differs from the image; unplugged at any phase, the flash
// holds a whole image (the old one when nothing was erased yet, or the new
// one) or an erased entry row, so that the bootloader keeps control.

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "bootloader/commands.h"
#include "bootloader/msg.h"
#include "communication/hid_access.h"
#include "image/intelhex.h"
#include "sim/unit.h"
#include "tests/platform/temp_dir.h"
#include "util/clock.h"
#include "util/trace.h"

namespace {

// Five chunks of application for the hardware the simulated unit reports by default.
image::ImageDict image_with(std::uint8_t middle) {
  image::ImageDict app;
  app.store(0x600, {0xEF, 0x10, 0xF0, 0x00});
  app.store(0x604, {51, 1, 9, 0});
  // The chunk at 0x1200 differs from the other image in every byte.
  for (std::uint32_t a = 0x608; a < 0x1A00; a += 16)
    app.store(a, image::Row(16, a >= 0x1200 && a < 0x1600 ? middle : static_cast<std::uint8_t>(a * 7)));
  return app;
}

bool holds(const std::vector<std::uint8_t>& flash, const image::ImageDict& app) {
  const auto want = image::convert_dict_to_memory(app).memory;
  return std::equal(want.begin() + 0x600, want.end(), flash.begin() + 0x600);
}

bool entry_erased(const std::vector<std::uint8_t>& flash) {
  return std::all_of(flash.begin() + 0x600, flash.begin() + 0x604, [](std::uint8_t b) { return b == 0xFF; });
}

TEST(FastReflash, NeverASuccessWithADifferentFlashAndAnUnplugLeavesAWholeImageOrAnErasedEntry) {
  trace::Capture trace;
  // The old byte 0x0F, the new 0xF0: over an erase that did not take, the
  // write leaves their AND, which reads back as neither.
  const auto old_image = image_with(0x0F);
  const auto new_image = image_with(0xF0);
  struct Case {
    const char* name;
    sim::Faults faults;
    const char* result;  // "fast", "fast then full", "failure", or "any" for unplugs
  };
  auto fault = [](auto set) {
    sim::Faults f;
    set(f);
    return f;
  };
  auto unplug = [&](const char* phase, int count) {
    return fault([=](sim::Faults& f) {
      f.unplug_at = phase;
      f.unplug_at_count = count;
    });
  };
  const Case cases[] = {
      {"no fault", {}, "fast"},
      {"stuck bytes", fault([](sim::Faults& f) { f.stuck_bytes = 3000; }), "failure"},
      {"erase confirmed but not done", fault([](sim::Faults& f) { f.skip_erase = true; }), "failure"},
      {"read replies short", fault([](sim::Faults& f) { f.short_read = 5; }), "failure"},
      {"erase and write replies echo the other opcode", fault([](sim::Faults& f) { f.wrong_opcode_reply = true; }),
       "failure"},
      {"reset at the second write", fault([](sim::Faults& f) {
         f.reset_at = "write";
         f.reset_at_count = 2;
       }),
       "fast then full"},
      {"unplugged at entry", unplug("entry", 1), "any"},
      {"unplugged at the compare", unplug("read", 1), "any"},
      {"unplugged at the entry erase", unplug("erase", 1), "any"},
      {"unplugged at the chunk erase", unplug("erase", 2), "any"},
      {"unplugged at the first chunk write", unplug("write", 1), "any"},
      {"unplugged at the second chunk write", unplug("write", 2), "any"},
      {"unplugged at the read-back before the entry", unplug("read", 2), "any"},
      {"unplugged at the entry write", unplug("write", 3), "any"},
      {"unplugged at the last read-back", unplug("read", 3), "any"},
      {"unplugged at the start", unplug("run", 1), "any"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sim::UnitConfig cfg;
    cfg.flash_in = old_image;
    cfg.faults = c.faults;
    sim::Unit unit(cfg);
    communication::set_hid_access(unit.hid_access());
    // The unit runs in real time, and a unit that reset must be caught
    // announcing itself: the link waits for replies in real time too, and
    // only its own pauses are skipped.
    msg::Link link;
    link.clock = std::make_shared<util::TestClock>();
    commands::ProgramOptions options;
    options.fast = true;
    const auto passed = commands::program_unit(link, new_image, options);
    const bool ok = passed.ok();
    const auto flash = unit.flash();
    communication::set_hid_access(nullptr);
    link.comport.reset();

    EXPECT_TRUE(!ok || holds(flash, new_image));
    const std::string result = c.result;
    if (result == "any") {
      EXPECT_TRUE(holds(flash, new_image) || holds(flash, old_image) || entry_erased(flash));
    } else if (result == "failure") {
      EXPECT_FALSE(ok);
    } else {
      EXPECT_TRUE(ok) << passed;
      EXPECT_EQ(commands::mode_name(link.pass.mode), result);
    }
    // The rows that differ reach into the chunks at 0x1200 and 0x1600; and the entry.
    EXPECT_TRUE(result != "fast" || link.pass.chunks_written == 3u) << link.pass.chunks_written;
  }
}

TEST(WholePass, AUnitThatRefusesLiesOrResetsKeepsAWholeImageOrAnErasedEntry) {
  // Against units that misbehave in every way the simulated unit offers, a
  // whole pass ends verified with the new image, or leaves the old image
  // whole, or the entry jump erased: never a runnable half image.
  trace::Capture trace;
  const auto old_image = image_with(0x0F);
  const auto new_image = image_with(0xF0);
  struct Case {
    const char* name;
    void (*set)(sim::Faults&);
    const char* result;  // "verified", "failure" or "any"
    int max_reads;       // flash read requests the pass may send at most; 0: no bound
  } cases[] = {
      {"entry erase refused five times", [](sim::Faults& f) { f.refuse_erase = 5; }, "failure", 1},
      {"entry erase refused four times", [](sim::Faults& f) { f.refuse_erase = 4; }, "verified", 0},
      {"erase confirmed but not done", [](sim::Faults& f) { f.skip_erase = true; }, "failure", 1},
      // A few bytes that keep their value, none of them in the entry jump
      // (no host can leave a unit whose entry jump cannot be erased in a safe state).
      {"stuck bytes", [](sim::Faults& f) { f.stuck_bytes = 300; }, "failure", 0},
      {"read replies short", [](sim::Faults& f) { f.short_read = 5; }, "failure", 0},
      {"reset at the entry chunk's check",
       [](sim::Faults& f) {
         f.reset_at = "read";
         f.reset_at_count = 1;
       },
       "failure", 1},
      {"reset at the read-back",
       [](sim::Faults& f) {
         f.reset_at = "read";
         f.reset_at_count = 2;
       },
       "failure", 2},
      {"reset at the entry chunk's read-back",
       [](sim::Faults& f) {
         f.reset_at = "read";
         f.reset_at_count = 3;
       },
       "failure", 3},
      {"reset at the third write",
       [](sim::Faults& f) {
         f.reset_at = "write";
         f.reset_at_count = 3;
       },
       "failure", 1},
      {"noise: one byte in a thousand lost",
       [](sim::Faults& f) {
         f.drop_rate = 0.001;
         f.seed = 7;
       },
       "any", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sim::UnitConfig cfg;
    cfg.flash_in = old_image;
    c.set(cfg.faults);
    sim::Unit unit(cfg);
    communication::set_hid_access(unit.hid_access());
    msg::Link link;
    link.clock = std::make_shared<util::TestClock>();
    const auto passed = commands::program_unit(link, new_image, {});
    const auto flash = unit.flash();
    const auto reads = unit.counters().requests[0x01];
    communication::set_hid_access(nullptr);
    link.comport.reset();

    EXPECT_TRUE(!passed.ok() || holds(flash, new_image)) << passed;
    EXPECT_TRUE(holds(flash, new_image) || holds(flash, old_image) || entry_erased(flash));
    const std::string result = c.result;
    if (result != "any") {
      EXPECT_EQ(passed.ok(), result == "verified") << passed;
    }
    if (c.max_reads > 0) {
      EXPECT_LE(reads, static_cast<std::uint64_t>(c.max_reads));
    }
  }
}

TEST(DevelopmentPasses, TheSecondConfirmsByTheUnitsCrcOnlyWhatItsReplyMatchesAndReadsBackTheRest) {
  // Development mode on the file A, then the file B, which differs from A in
  // the chunks at 0x1200 and 0x1600: the first pass knows nothing of the
  // unit's flash and reads it back; the second knows A was verified,
  // rewrites those chunks (and the entry) unread and asks the unit for the
  // CRC of the runs below and above them.
  trace::Capture trace;
  const auto a = image_with(0x0F);
  const auto b = image_with(0xF0);
  struct Case {
    const char* name;
    std::string crc_reply;  // the simulated unit's fault
    std::uint32_t poke;     // changed behind the host's back before the second pass; 0: none
    const char* compare;    // of the second pass
  } cases[] = {
      {"the CRC matches", "", 0, "crc"},
      {"the CRC comes high byte first", "high-first", 0, "read"},
      {"the CRC request refused", "refused", 0, "read"},
      {"the CRC request unanswered", "silent", 0, "read"},
      {"a byte changed behind the host's back", "", 0xB00, "read"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing_platform::TempDir dir;
    const std::string file = dir.file("app.hex");
    auto put = [&file](const image::ImageDict& app) {
      std::ofstream(file, std::ios::binary | std::ios::trunc) << intelhex::write_intelhex(app);
    };
    put(a);
    sim::UnitConfig cfg;
    cfg.flash_in = a;
    cfg.running = true;
    cfg.faults.crc_reply = c.crc_reply;
    sim::Unit unit(cfg);
    communication::set_hid_access(unit.hid_access());
    msg::Link link;
    link.clock = std::make_shared<util::TestClock>();
    struct Ended {
      bool ok;
      commands::PassMode mode;
      std::string compare;
      std::uint64_t crc_requests;
    };
    std::vector<Ended> ends;
    link.events.on<commands::PassEnded>([&](const commands::PassEnded& ended) {
      ends.push_back({ended.result.ok(), ended.pass.mode, commands::compare_name(ended.pass.compare),
                      unit.counters().requests[0x02]});
    });
    int rounds = 0;
    // In place of the console: the converter given back after the first
    // pass is claimed again, as the console's round does.
    commands::ProgramOptions options;
    options.console_phase = [&](msg::Link& on, const commands::Source&, const commands::ProgramOptions&) {
      if (++rounds == 2) {
        put(b);
        if (c.poke) unit.poke_flash(c.poke, 0xA5);
        msg::close(on);
        if (!msg::open(on, {})) return false;
      }
      return rounds <= 2;
    };
    options.logapplication = true;
    options.fast = true;
    options.app_baudrate = cfg.app_baudrate;
    commands::program_unit(link, file, options);
    const auto flash = unit.flash();
    communication::set_hid_access(nullptr);
    link.comport.reset();

    ASSERT_EQ(ends.size(), 2u) << trace.text();
    // No verified image yet: the first pass reads, and asks for no CRC.
    EXPECT_TRUE(ends[0].ok);
    EXPECT_EQ(ends[0].compare, "read");
    EXPECT_EQ(ends[0].crc_requests, 0u);
    EXPECT_TRUE(ends[1].ok);
    EXPECT_EQ(ends[1].mode, commands::PassMode::fast);
    EXPECT_EQ(ends[1].compare, c.compare);
    EXPECT_GE(ends[1].crc_requests, 1u);
    EXPECT_TRUE(holds(flash, b));
  }
}

}  // namespace
