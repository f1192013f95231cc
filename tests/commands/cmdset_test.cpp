// The bootloader command set against a scripted bootloader: the bytes of
// each request, how often a failed exchange is repeated, the erase splitting,
// the write-length refusal, the information record and the EEPROM dump.

#include <gtest/gtest.h>

#include <numeric>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "bootloader/commands.h"
#include "bootloader/msg.h"
#include "fake_unit.h"
#include "util/trace.h"

namespace {

using commands::Bytes;
using fake::FakeBootloader;

// Runs the base class's set-up first and then puts the port at 250000 baud, so each test of this
// fixture starts from that speed.
class CommandSet : public fake::UnitTest<FakeBootloader> {
 protected:
  void SetUp() override {
    UnitTest::SetUp();
    port->baud = 250000;
  }
};

// Takes the head by value, so a braced list can be passed and extended in place: a head of 6 bytes
// with n = 64 gives a request of 70 bytes.
Bytes with_data(Bytes head, std::size_t n, std::uint8_t value) {
  head.insert(head.end(), n, value);
  return head;
}

TEST_F(CommandSet, AReplyThatComesAfterItsTimeLimitIsNotTakenForTheNextOne) {
  // The information reply comes 4 s late, after its request gave up at 3 s
  // and while the next request is being made.
  unit->script = [this](const Bytes&, std::size_t index) {
    // A script that returns no value leaves the answer to the fake bootloader's own handling; a
    // string is sent as it stands, and an empty one means silence. Only the first request, index
    // 0, is scripted here.
    if (index != 0) return std::optional<std::string>();
    port->feed_after(4.0, fake::frame(Bytes(16, 0x22)));
    return std::optional<std::string>("");
  };
  EXPECT_FALSE(commands::cmd_read_bootloader_information(link));
  // The first request gives up at 3 s and this sleep leads to 5 s, past the late frame's 4 s, so
  // the stale bytes are there before the EEPROM request goes out.
  clock->sleep(2.0);
  // The stale frame holds 16 bytes and so does the EEPROM reply, so length cannot tell them apart.
  // The values 1 to 16 differ from 0x22, which makes a mix-up visible.
  std::iota(unit->eeprom.begin(), unit->eeprom.begin() + 16, 1);
  const auto dump = commands::cmd_read_eeprom(link, 0, 16);
  ASSERT_TRUE(dump);
  EXPECT_EQ(*dump, Bytes(unit->eeprom.begin(), unit->eeprom.begin() + 16));
}

TEST_F(CommandSet, EachCommandSendsItsRequestBytes) {
  struct Case {
    const char* name;
    std::function<void()> call;
    // The opcode comes first, then a 4-byte address, low byte first: 0x10200 goes out as 00 02 01
    // 00. Reads and CRC requests add a 2-byte length, end minus start, so 0x600 to 0x1600 gives 00
    // 10. Writes add a block count of one byte, 1024 / 64 = 16. An erase names its end in place of
    // its start: 0x600 + 4224 = 0x1680, with 4224 / 64 + 1 = 67 blocks.
    Bytes request;
  } cases[] = {
      {"information", [&] { (void)commands::cmd_read_bootloader_information(link); }, {0x00}},
      {"read flash 0..10", [&] { commands::cmd_read_flash(link, 0, 10); }, {0x01, 0x00, 0x00, 0x00, 0x00, 0x0A, 0x00}},
      {"read flash crc", [&] { commands::cmd_read_flash_crc(link, 0x600, 0x1600); },
       {0x02, 0x00, 0x06, 0x00, 0x00, 0x00, 0x10}},
      {"erase 4224 from 0x600", [&] { (void)commands::_erase_blocks(link, 0x600, 4224); }, {0x03, 0x80, 0x16, 0x00, 0x00, 67}},
      {"write one block", [&] { (void)commands::cmd_write_flash(link, 0x1A00, Bytes(64, 0xA5)); },
       with_data({0x04, 0x00, 0x1A, 0x00, 0x00, 1}, 64, 0xA5)},
      {"write 1024 bytes above 64K", [&] { (void)commands::cmd_write_flash(link, 0x10200, Bytes(1024, 0x5A)); },
       with_data({0x04, 0x00, 0x02, 0x01, 0x00, 16}, 1024, 0x5A)},
      {"write nothing", [&] { (void)commands::cmd_write_flash(link, 0x10200, {}); }, {0x04, 0x00, 0x02, 0x01, 0x00, 0}},
      {"read eeprom", [&] { commands::cmd_read_eeprom(link, 0x10, 512); }, {0x05, 0x10, 0x00, 0x00, 0x00, 0x00, 0x02}},
      {"run application", [&] { commands::cmd_run_application(link); }, {0x08}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    unit->requests.clear();
    c.call();
    // Exactly one request also proves that a successful exchange is not repeated. It is an ASSERT
    // because the next line reads element 0.
    ASSERT_EQ(unit->requests.size(), 1u);
    EXPECT_EQ(unit->requests[0], c.request);
  }
}

TEST_F(CommandSet, FailedExchangesAreRepeatedAFixedNumberOfTimes) {
  struct Case {
    const char* name;
    // An empty payload arrives as a well-formed frame, yet it must count as a failure for writes
    // and erases, just as a refusal does.
    std::string reply;                 // sent for every request
    std::function<bool()> call;        // true when the command succeeded
    // Counts every request sent, the first one included: 10 attempts are one try and nine retries.
    std::size_t attempts;
    const char* last_trace;
  } cases[] = {
      {"write refused", FakeBootloader::refusal(), [&] { return commands::cmd_write_flash(link, 0x600, Bytes(64, 0)).ok(); }, 10,
       "cmd_write_flash: Error! \n"},
      {"write confirmed with an empty payload", fake::frame({}),
       [&] { return commands::cmd_write_flash(link, 0x600, Bytes(64, 0)).ok(); }, 10, "cmd_write_flash: Error! \n"},
      {"erase refused", FakeBootloader::refusal(), [&] { return commands::_erase_blocks(link, 0x600, 64).ok(); }, 5,
       "cmd_erase_flash: Error! \n"},
      {"erase confirmed with an empty payload", fake::frame({}), [&] { return commands::_erase_blocks(link, 0x600, 64).ok(); }, 5,
       "cmd_erase_flash: Error! \n"},
      {"read flash", FakeBootloader::garbage(), [&] { return commands::cmd_read_flash(link, 0x600, 0x640).has_value(); }, 3,
       "send: Error: did not receive any data!\n"},
      {"information", FakeBootloader::garbage(),
       [&] { return commands::cmd_read_bootloader_information(link).ok(); }, 1,
       "send: Error: did not receive any data!\n"},
      {"read flash crc", FakeBootloader::garbage(),
       [&] { return commands::cmd_read_flash_crc(link, 0x600, 0x640).has_value(); }, 1,
       "send: Error: did not receive any data!\n"},
      {"read eeprom", FakeBootloader::garbage(), [&] { return commands::cmd_read_eeprom(link, 0, 16).has_value(); }, 1,
       "send: Error: did not receive any data!\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    unit->requests.clear();
    trace.clear();
    // Gives the same answer whatever the request or its index, so the exchange can never recover
    // and the full number of attempts is used up.
    unit->script = [&](const Bytes&, std::size_t) { return std::optional<std::string>(c.reply); };
    EXPECT_FALSE(c.call());
    EXPECT_EQ(unit->requests.size(), c.attempts);
    const std::string text = trace.text();
    // The closing line is compared at the end of the trace, so nothing may be printed after the
    // final failure.
    EXPECT_TRUE(text.ends_with(c.last_trace)) << text;
    // Only the two write cases make 10 attempts, so this picks them out. The last retry line
    // carries 9, as the first attempt prints none.
    if (c.attempts == 10) {
      EXPECT_TRUE(trace.contains("cmd_write_flash: Warning, retry 9! "));
    }
  }
}

TEST_F(CommandSet, WriteSucceedsOnALaterAttemptAfterItsRetryLines) {
  unit->script = [](const Bytes&, std::size_t index) {
    return index < 3 ? std::optional<std::string>(FakeBootloader::refusal()) : std::nullopt;
  };
  EXPECT_TRUE(commands::cmd_write_flash(link, 0x600, Bytes(1024, 0x12)));
  EXPECT_EQ(unit->requests.size(), 4u);
  EXPECT_TRUE(trace.contains("cmd_write_flash: Warning, retry 1! "));
  EXPECT_TRUE(trace.contains("cmd_write_flash: Warning, retry 3! "));
  EXPECT_FALSE(trace.contains("retry 4"));
  // Refusals that a later attempt makes good must leave no error in the trace, only warnings.
  EXPECT_FALSE(trace.contains("Error"));
}

TEST_F(CommandSet, WriteRefusesDataThatIsNotWholeBlocks) {
  struct Case {
    // A length is rounded up to whole 64-byte blocks for the message: 1000 becomes 16 blocks or
    // 1024, and 65 becomes 2 blocks or 128. The last case is made of whole blocks, but 256 of them
    // do not fit the count byte, whose limit is 255 * 64 = 16320.
    std::size_t length;
    const char* message;
  } cases[] = {
      {1000, "cmd_write_flash: Error! Wrong data length (1000!=1024)"},
      {65, "cmd_write_flash: Error! Wrong data length (65!=128)"},
      // More blocks than the one-byte count can carry.
      {256 * 64, "cmd_write_flash: Error! Too much data (16384>16320)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.length);
    trace.clear();
    EXPECT_FALSE(commands::cmd_write_flash(link, 0x600, Bytes(c.length, 0)));
    EXPECT_TRUE(trace.contains(c.message)) << trace.text();
  }
  // The requests are not cleared between the cases, so this covers all three: the length is
  // checked before anything is sent.
  EXPECT_TRUE(unit->requests.empty());
}

// While more than 8192 bytes remain, a piece covers 8192 but names its last byte as the end; the
// final piece names start plus length. The count is the distance from the piece's start to that
// end, divided by 64 and rounded down, plus 1. For 20000 bytes the last piece runs from 0x4600 to
// 0x5420, 3616 bytes, so 56 + 1 = 57. Exactly 8192 bytes are not split and give 129, and a length
// of 0 still asks for one block.
TEST_F(CommandSet, EraseIsSplitIntoPiecesNamingEndAndBlockCount) {
  struct Piece {
    std::uint32_t end;
    std::uint8_t blocks;
  };
  struct Case {
    std::uint32_t length;
    std::vector<Piece> pieces;
  } cases[] = {
      {20000, {{0x25FF, 128}, {0x45FF, 128}, {0x5420, 57}}},
      {8192, {{0x2600, 129}}},
      {8193, {{0x25FF, 128}, {0x2601, 1}}},
      {4224, {{0x1680, 67}}},
      {0, {{0x600, 1}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.length);
    unit->requests.clear();
    (void)commands::cmd_erase_flash(link, 0x600, c.length);
    // An ASSERT, since the loop below indexes the requests by the expected pieces.
    ASSERT_EQ(unit->requests.size(), c.pieces.size());
    for (std::size_t i = 0; i < c.pieces.size(); ++i) {
      EXPECT_EQ(FakeBootloader::address_of(unit->requests[i]), c.pieces[i].end) << i;
      EXPECT_EQ(unit->requests[i].at(5), c.pieces[i].blocks) << i;
    }
  }
}

TEST_F(CommandSet, AFailedErasePieceDoesNotStopTheNextOnes) {
  unit->script = [](const Bytes&, std::size_t index) {
    // Five refusals are exactly the attempts one piece gets, so the first piece fails for good and
    // the other two succeed at once.
    return index < 5 ? std::optional<std::string>(FakeBootloader::refusal()) : std::nullopt;
  };
  (void)commands::cmd_erase_flash(link, 0x600, 20000);
  ASSERT_EQ(unit->requests.size(), 5u + 2u);
  // Request 5 is the first one after the failed piece. Its end, 0x45FF, shows that the erase moved
  // on to the second piece and did not start over.
  EXPECT_EQ(FakeBootloader::address_of(unit->requests[5]), 0x45FFu);
  EXPECT_TRUE(trace.contains("cmd_erase_flash: Error! "));
}

TEST_F(CommandSet, OneEraseRequestKeepsItsBlockCountWithinOneByte) {
  // The longest length that fits: 16319 / 64 is 254, plus 1 makes 255. One byte more would give
  // 256, which a single byte cannot hold.
  EXPECT_TRUE(commands::_erase_blocks(link, 0x600, 16319));
  ASSERT_EQ(unit->requests.size(), 1u);
  EXPECT_EQ(unit->requests[0].at(5), 255);

  EXPECT_FALSE(commands::_erase_blocks(link, 0x600, 16320));
  // The count is still 1, left from the call above: the longer erase was refused before a request
  // was made.
  EXPECT_EQ(unit->requests.size(), 1u);
  EXPECT_TRUE(trace.contains("Error! cmd_erase_flash too long: 16320>16319\n"));
}

TEST_F(CommandSet, ReadFlashAsksForFullChunksAndFailsOnAnyChunk) {
  // Filled beyond the requested end, because the last chunk is read in full up to 0x1A00.
  for (std::uint32_t a = 0x600; a < 0x2000; ++a) unit->flash[a] = static_cast<std::uint8_t>(a * 7);

  auto data = commands::cmd_read_flash(link, 0x600, 0x1681, 1024);
  ASSERT_TRUE(data);
  // The span is 0x1081 or 4225 bytes: four chunks of 1024 and a rest of 129. The rest is fetched
  // as a full chunk, so 5 * 1024 bytes come back, and a caller that wants the exact span must cut
  // the result.
  EXPECT_EQ(data->size(), 5120u);
  EXPECT_TRUE(std::equal(data->begin(), data->end(), unit->flash.begin() + 0x600));
  std::vector<std::uint32_t> starts;
  for (const auto& r : unit->requests) starts.push_back(FakeBootloader::address_of(r));
  // The pattern a * 7 repeats every 256 bytes, so all chunks hold the same data and the comparison
  // above would not notice a wrong chunk address. The start addresses are therefore checked on
  // their own.
  EXPECT_EQ(starts, (std::vector<std::uint32_t>{0x600, 0xA00, 0xE00, 0x1200, 0x1600}));
  EXPECT_TRUE(trace.contains("cmd_read_flash: 0x000600 0x0400 timeout=5.0 s "));

  // The second chunk never gets a reply: the first one read is not handed back.
  unit->requests.clear();
  unit->script = [](const Bytes& r, std::size_t) {
    return FakeBootloader::address_of(r) == 0xA00 ? std::optional<std::string>(FakeBootloader::garbage())
                                                    : std::nullopt;
  };
  EXPECT_FALSE(commands::cmd_read_flash(link, 0x600, 0x1681, 1024));
  // One request for the first chunk and three attempts for the second. The later chunks are not
  // asked for once one has failed.
  EXPECT_EQ(unit->requests.size(), 1u + 3u);
}

TEST_F(CommandSet, ReadFlashWithBadArgumentsSendsNothing) {
  auto backwards = commands::cmd_read_flash(link, 0x640, 0x600);
  // A backwards range counts as a success with no data, not as a failure, so a caller has to look
  // at the size as well. The trace shows the addresses in decimal: 0x640 is 1600 and 0x600 is
  // 1536.
  ASSERT_TRUE(backwards);
  EXPECT_TRUE(backwards->empty());
  EXPECT_TRUE(trace.contains("cmd_read_flash: bad args 1600>1536\n"));

  auto empty_span = commands::cmd_read_flash(link, 0x600, 0x600);
  ASSERT_TRUE(empty_span);
  EXPECT_TRUE(empty_span->empty());

  // A chunk size of 0 could never advance through the range, so it must end at once with an empty
  // result.
  auto zero_chunk = commands::cmd_read_flash(link, 0x600, 0x700, 0);
  ASSERT_TRUE(zero_chunk);
  EXPECT_TRUE(zero_chunk->empty());

  auto crc_backwards = commands::cmd_read_flash_crc(link, 0x640, 0x600);
  ASSERT_TRUE(crc_backwards);
  EXPECT_TRUE(crc_backwards->empty());
  // Holds for all four calls above, as the requests are never cleared in this test.
  EXPECT_TRUE(unit->requests.empty());
}

TEST_F(CommandSet, FlashCrcHandsBackTheWholeBodyUnchecked) {
  // Written out raw because the frame carries no valid CRC. Its body is the single byte 7, too
  // short for a CRC-16 value, and it still comes back as a success: checking the length and the
  // value is left to the caller.
  unit->script = [](const Bytes&, std::size_t) { return std::optional<std::string>("\x0F\x07\x04"); };
  auto body = commands::cmd_read_flash_crc(link, 0x600, 0x700);
  ASSERT_TRUE(body);
  EXPECT_EQ(*body, Bytes{7});
  EXPECT_TRUE(trace.contains("\ncmd_read_crc: 0x000600 0x0100\n"));
}

TEST_F(CommandSet, InformationRecordIsDecodedAndVersionsSorted) {
  // Ten bytes, with the two-byte fields low byte first: 00 06 is 0x0600, 40 1A is 0x1A40 and 34 12
  // is 0x1234. The hardware byte 51 appears as 7051 in the trace.
  const Bytes supported = {0x00, 0x06, 0x02, 0x02, 51, 1, 0x40, 0x1A, 0x34, 0x12};
  unit->script = [&](const Bytes&, std::size_t) { return std::optional<std::string>(fake::frame(supported)); };
  auto info = commands::cmd_read_bootloader_information(link);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->bootbytes, 0x0600);
  EXPECT_EQ(info->version, 0x0202);
  EXPECT_EQ(info->hardwareid, 51);
  EXPECT_EQ(info->revisionid, 1);
  EXPECT_EQ(info->deviceid, 0x1A40);
  EXPECT_EQ(info->reserved1, 0x1234);
  EXPECT_TRUE(trace.contains("\ncmd_read_bootloader_information "));
  EXPECT_TRUE(trace.contains("\nBootinfo: version=2.2\n"
                             "Bootinfo: hardwareID=7051 revision=1\n"
                             "Bootinfo: deviceid=0x1a40/0x1234 appvector=0x0600\n"));

  struct Case {
    const char* name;
    Bytes reply;
    // True when a record of the right length was decoded, even if its version is then refused;
    // refused has a meaning only in that case. Lengths of 9 and 11 stand on either side of the
    // valid 10.
    bool result;
    bool refused;
  } cases[] = {
      {"9 bytes", Bytes(9, 0), false, false},
      {"11 bytes", Bytes(11, 0), false, false},
      {"version 3.1", {0, 6, 0x01, 0x03, 51, 1, 0, 0, 0, 0}, true, false},
      {"version 3.0", {0, 6, 0x00, 0x03, 51, 1, 0, 0, 0, 0}, true, true},
  };
  // A unit still finishing the write of a host that was stopped confirms it
  // first; the record that follows is the answer. Any other first frame is.
  for (const std::uint8_t late : {commands::OP_WRITE_FLASH, commands::OP_ERASE_FLASH}) {
    unit->script = [&](const Bytes&, std::size_t) {
      // Both frames arrive in one reply, so the one-byte confirmation has to be passed over
      // without a second request.
      return std::optional<std::string>(fake::frame({late}) + fake::frame(supported));
    };
    auto got = commands::cmd_read_bootloader_information(link);
    ASSERT_TRUE(got) << int(late);
    EXPECT_EQ(got->hardwareid, 51);
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    trace.clear();
    unit->script = [&](const Bytes&, std::size_t) { return std::optional<std::string>(fake::frame(c.reply)); };
    auto got = commands::cmd_read_bootloader_information(link);
    // A record came: taken, or refused for its version.
    ASSERT_EQ(got.ok() || got.failure().reason == commands::Reason::unsupported_bootloader, c.result);
    // A record of the wrong length fails for another reason than its version, so the checks on the
    // refusal do not apply.
    if (!c.result) continue;
    EXPECT_EQ(!got.ok(), c.refused);
    EXPECT_EQ(trace.contains("Error! The version of the boot loader is not supported.\n"), c.refused);
    if (c.refused) {
      // Compares the message as well as the reason, so a change of wording breaks this test.
      EXPECT_EQ(got.failure(), commands::Failure(commands::Reason::unsupported_bootloader,
                                                 "the bootloader's version is not supported"));
    }
  }
}

TEST_F(CommandSet, TestVersionReadsTenBytesStartsTheApplicationThenIsRefused) {
  // Version 3.255 takes a path of its own: before the refusal, the call reads flash and starts the
  // application, which makes three requests out of one call.
  unit->version = 0x03FF;
  for (int i = 0; i < 10; ++i) unit->flash[i] = static_cast<std::uint8_t>(i + 1);  // below the protected line
  auto info = commands::cmd_read_bootloader_information(link);
  ASSERT_FALSE(info);
  ASSERT_EQ(info.failure().reason, commands::Reason::unsupported_bootloader);
  // An ASSERT, because requests 1 and 2 are read next. Request 0 is the information request.
  ASSERT_EQ(unit->requests.size(), 3u);
  EXPECT_EQ(unit->requests[1], (Bytes{0x01, 0, 0, 0, 0, 10, 0}));
  EXPECT_EQ(unit->requests[2], Bytes{0x08});
  EXPECT_TRUE(trace.contains("Bootinfo: version=3.255\n"));
  EXPECT_TRUE(trace.contains(" === Test seq ===\n\n\n === Read flash 0, 10 ===\n"));
  EXPECT_TRUE(trace.contains("[1, 2, 3, 4, 5, 6, 7, 8, 9, 10]\n\n\n === Start application ===\n"));
  // The refusal must come last, after the whole test sequence has been traced.
  EXPECT_TRUE(trace.text().ends_with("Error! The version of the boot loader is not supported.\n"));
}

TEST(EepromDump, SixteenBytesALineWithErasedBytesAsDots) {
  Bytes data(512);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i);
  data[0] = 0x12;
  data[1] = 0xFF;
  data[2] = 0x00;
  const std::string text = commands::eeprom_dump_text(data, 512);

  ASSERT_TRUE(text.starts_with("\n  0: 12 .. 00 03 "));
  std::vector<std::string> lines;
  // Skips the line end that the dump begins with; otherwise the first line would be empty and
  // every index below off by one.
  std::istringstream in(text.substr(1));
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  ASSERT_EQ(lines.size(), 32u);
  for (const auto& l : lines) {
    // The address is padded to three columns and followed by a colon and a blank, which makes 5
    // characters; each byte then takes two characters and a blank, 53 in all.
    EXPECT_EQ(l.size(), 5u + 16u * 3u) << l;
    EXPECT_TRUE(l.ends_with(" ")) << l;
  }
  EXPECT_EQ(lines[1], " 10: 10 11 12 13 14 15 16 17 18 19 1a 1b 1c 1d 1e 1f ");
  EXPECT_EQ(lines[15], " f0: f0 f1 f2 f3 f4 f5 f6 f7 f8 f9 fa fb fc fd fe .. ");
  // The largest address here fills all three columns, so no padding is left.
  EXPECT_TRUE(lines[31].starts_with("1f0: "));
  // A shorter reply dumps what came.
  EXPECT_EQ(commands::eeprom_dump_text({0xAB, 0xFF}, 512), "\n  0: ab .. ");
  // The length also works as an upper limit: of three bytes, only the two asked for are dumped.
  EXPECT_EQ(commands::eeprom_dump_text({1, 2, 3}, 2), "\n  0: 01 02 ");
}

TEST_F(CommandSet, EepromDumpGoesToTheConsoleAndTheFile) {
  // The process number keeps test runs at the same time from sharing the file. The remove after it
  // clears a leftover of an earlier run.
  const auto file = std::filesystem::temp_directory_path() / ("velmor-eeprom-" + std::to_string(::getpid()) + ".txt");
  std::filesystem::remove(file);
  // The values run through 0xFF at index 15 and wrap to 0x00 at index 16, so the dump holds both
  // dots and zeros.
  for (std::size_t i = 0; i < 40; ++i) unit->eeprom[i] = static_cast<std::uint8_t>(0xF0 + i);
  unit->script = [&](const Bytes&, std::size_t) {
    return std::optional<std::string>(fake::frame(Bytes(unit->eeprom.begin(), unit->eeprom.begin() + 20)));
  };

  auto reply = commands::cmd_read_eeprom(link, 0, 512, file.string());
  ASSERT_TRUE(reply);
  // 512 bytes were asked for and 20 came. A short reply is accepted and handed back at its own
  // length.
  EXPECT_EQ(reply->size(), 20u);
  // Built with the function under use, so this test checks where the dump goes; its layout is
  // pinned by the test above.
  const std::string expected = commands::eeprom_dump_text(*reply, 512);
  std::string written;
  {  // closed before the file is removed below, as Windows requires
    // Binary mode keeps line ends as they are in the file, so the comparison is byte for byte.
    std::ifstream in(file, std::ios::binary);
    written.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  EXPECT_EQ(written, expected);
  EXPECT_TRUE(trace.contains("cmd_read_eeprom: 0x000000 0x0200 timeout=2.0 s "));
  // The console copy has one line end more than the file.
  EXPECT_TRUE(trace.contains(expected + "\n"));

  // No reply: no dump, no file.
  std::filesystem::remove(file);
  unit->script = [](const Bytes&, std::size_t) { return std::optional<std::string>(""); };
  EXPECT_FALSE(commands::cmd_read_eeprom(link, 0, 512, file.string()));
  // The file was removed before the failed read, so finding one here would mean that the failure
  // had written it.
  EXPECT_FALSE(std::filesystem::exists(file));
}

}  // namespace
