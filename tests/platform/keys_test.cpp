#include <gtest/gtest.h>

#include <deque>
#include <vector>

#include "platform/conio_keys.h"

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

}  // namespace
