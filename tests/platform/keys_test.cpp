#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "platform/conio_keys.h"
#include "platform/terminal_keys.h"

#ifndef _WIN32
#include <unistd.h>
#endif

namespace {

struct KeyCase {
  const char* name;
  std::vector<int> conio;     // codes as _getch hands them out
  std::vector<int> expected;  // codes the console reads
};

class ConioTranslation : public testing::TestWithParam<KeyCase> {};

TEST_P(ConioTranslation, TwoCodeKeysLeadWithZero) {
  std::deque<int> waiting(GetParam().conio.begin(), GetParam().conio.end());
  platform::ConioKeys keys({[&] { return !waiting.empty(); },
                            [&] {
                              int c = waiting.front();
                              waiting.pop_front();
                              return c;
                            }});
  std::vector<int> read;
  while (keys.kbhit()) read.push_back(keys.getch());
  EXPECT_EQ(read, GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Keys, ConioTranslation,
    testing::Values(KeyCase{"plain", {'a', 27, 'q'}, {'a', 27, 'q'}},
                    KeyCase{"f1_and_f4", {0, 59, 0, 62}, {0, 59, 0, 62}},
                    KeyCase{"cursor_keys_lose_their_e0_lead", {0xE0, 72, 0xE0, 83}, {0, 72, 0, 83}},
                    KeyCase{"f12_then_a_letter", {0xE0, 0x86, 'x'}, {0, 0x86, 'x'}},
                    // The second code of a key is the key's code even where it
                    // looks like a lead: F-key code 0xE0 is not read as a new key.
                    KeyCase{"second_code_never_a_lead", {0, 0xE0, 'a'}, {0, 0xE0, 'a'}}),
    [](const auto& info) { return std::string(info.param.name); });

// Keys as terminals send them. Every sequence must come out whole: a known
// key as its two codes, anything else as nothing, never as Esc or as digits.
struct TerminalCase {
  const char* name;
  std::string bytes;
  std::vector<int> expected;
};

const std::vector<TerminalCase>& terminal_cases() {
  static const std::vector<TerminalCase> cases = {
      // xterm
      {"xterm_f1", "\x1bOP", {0, 59}},
      {"xterm_f4", "\x1bOS", {0, 62}},
      {"xterm_f5", "\x1b[15~", {0, 63}},
      {"xterm_f11", "\x1b[23~", {0, 133}},
      {"xterm_f12", "\x1b[24~", {0, 134}},
      {"xterm_home", "\x1b[H", {0, 71}},
      {"xterm_end", "\x1b[F", {0, 79}},
      {"xterm_home_application_mode", "\x1bOH", {0, 71}},
      {"xterm_end_application_mode", "\x1bOF", {0, 79}},
      {"xterm_up", "\x1b[A", {0, 72}},
      {"xterm_delete", "\x1b[3~", {0, 83}},
      {"xterm_shift_tab", "\x1b[Z", {0, 15}},
      {"xterm_shift_f1", "\x1b[1;2P", {}},
      {"xterm_ctrl_f4", "\x1b[1;5S", {}},
      {"xterm_shift_f5", "\x1b[15;2~", {}},
      {"xterm_ctrl_up", "\x1b[1;5A", {}},
      {"old_xterm_shift_f1", "\x1bO2P", {}},
      {"alt_x", "\x1bx", {}},
      {"alt_digit", "\x1b" "3", {}},
      {"alt_enter", "\x1b\r", {}},
      // tmux, and the Linux console
      {"tmux_home", "\x1b[1~", {0, 71}},
      {"tmux_end", "\x1b[4~", {0, 79}},
      {"linux_f1", "\x1b[[A", {0, 59}},
      {"linux_f5", "\x1b[[E", {0, 63}},
      {"linux_page_up", "\x1b[5~", {0, 73}},
      {"linux_shift_f1", "\x1b[25~", {}},
      // rxvt
      {"rxvt_home", "\x1b[7~", {0, 71}},
      {"rxvt_end", "\x1b[8~", {0, 79}},
      {"rxvt_f1", "\x1b[11~", {0, 59}},
      {"rxvt_shift_home", "\x1b[7$", {}},
      {"rxvt_ctrl_f1", "\x1b[11^", {}},
      {"rxvt_shift_up", "\x1b[a", {}},
      {"rxvt_ctrl_up", "\x1bOa", {}},
      {"rxvt_alt_up", "\x1b\x1b[A", {}},
      // Esc and what surrounds keys
      {"lone_esc", "\x1b", {27}},
      {"esc_twice", "\x1b\x1b", {27, 27}},
      {"keys_around_a_sequence", "a\x1b[23~1", {'a', 0, 133, '1'}},
      {"sequence_broken_by_enter", "\x1b[2\r", {'\r'}},
      {"sequence_cut_short", "\x1b[2", {}},
      {"alt_bracket", "\x1b[", {}},
      {"utf8_text_and_nul", "\xc3\xa9\xe0\xa4\x85z\0", {'z'}},
  };
  return cases;
}

std::vector<int> take(std::deque<int>& keys) {
  std::vector<int> out(keys.begin(), keys.end());
  keys.clear();
  return out;
}

TEST(TerminalKeys, SequencesDecodeWholeInOneBurstOrByteByByte) {
  for (const auto& c : terminal_cases()) {
    platform::TerminalKeyDecoder whole;
    whole.feed(c.bytes);
    whole.expire();
    EXPECT_EQ(take(whole.keys()), c.expected) << c.name;
    // Pieces that come apart (over ssh, say) make the same keys, as long as
    // the tail comes before the wait for it runs out.
    platform::TerminalKeyDecoder pieces;
    for (char b : c.bytes) pieces.feed(std::string(1, b));
    pieces.expire();
    EXPECT_EQ(take(pieces.keys()), c.expected) << c.name;
  }
}

TEST(TerminalKeys, AnEscThatStartsASequenceWaitsForItsTail) {
  platform::TerminalKeyDecoder decoder;
  decoder.feed("\x1b");
  EXPECT_TRUE(decoder.pending());
  EXPECT_TRUE(decoder.keys().empty());
  decoder.feed("[2");
  EXPECT_TRUE(decoder.pending());
  decoder.feed("3~q");
  EXPECT_FALSE(decoder.pending());
  EXPECT_EQ(take(decoder.keys()), (std::vector<int>{0, 133, 'q'}));
}

#ifndef _WIN32
// The reader on a pipe, as on a terminal: what one write sends is one
// burst, and a lone ESC is Esc once nothing followed within the reader's wait
// (the write end stays open, so only the wait can decide) or at end of input.
TEST(TerminalKeys, ReaderTakesEachBurstWholeAndALoneEscAfterItsWait) {
  for (bool end_of_input : {false, true}) {
    for (const auto& c : terminal_cases()) {
      int fds[2];
      ASSERT_EQ(pipe(fds), 0);
      auto keys = platform::make_fd_console_keys(fds[0], 5);
      ASSERT_EQ(::write(fds[1], c.bytes.data(), c.bytes.size()), ssize_t(c.bytes.size()));
      if (end_of_input) ::close(fds[1]);
      std::vector<int> read;
      while (keys->kbhit()) read.push_back(keys->getch());
      EXPECT_EQ(read, c.expected) << c.name << (end_of_input ? " (end of input)" : "");
      keys.reset();
      ::close(fds[0]);
      if (!end_of_input) ::close(fds[1]);
    }
  }
}
#endif

}  // namespace
