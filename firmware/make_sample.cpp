// Writes the sample firmware HEX file that the program is built with when no
// real firmware is at hand: model 7051, revision 1, version 76, an entry jump
// at 0x600, about 40 KB of application code and one configuration row.
//   velmor-make-sample OUT.hex
//
// The code bytes are a hash of their own address, so that every row differs
// from every other and a byte laid at a wrong address shows at once.

#include <fmt/format.h>

#include <cstdio>
#include <string>

#include "image/intelhex.h"
#include "image/tools.h"
#include "platform/files.h"

namespace {

constexpr std::uint32_t ENTRY_TARGET = 0x0C4A;  // where the entry jump goes, inside the application
constexpr std::uint32_t CODE_START = 0x0608;
constexpr std::uint32_t CODE_END = 0xA24D;  // exclusive; leaves a shorter last row
constexpr std::uint32_t CONFIG_ADDRESS = 0x300000;

std::uint8_t code_byte(std::uint32_t address) {
  std::uint32_t x = address * 0x9E3779B1u;
  x ^= x >> 15;
  x *= 0x85EBCA77u;
  x ^= x >> 13;
  return static_cast<std::uint8_t>(x >> 8);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fputs("usage: velmor-make-sample OUT.hex\n", stderr);
    return 1;
  }
  image::ImageDict sample;
  sample.store(0x600, intelhex::calculate_goto(ENTRY_TARGET));
  sample.store(image::IDENTITY_ADDRESS, {51, 1, 76, 0});
  for (std::uint32_t a = CODE_START; a < CODE_END; a += 16) {
    image::Row row;
    for (std::uint32_t b = a; b < a + 16 && b < CODE_END; ++b) row.push_back(code_byte(b));
    sample.store(a, std::move(row));
  }
  sample.store(CONFIG_ADDRESS, {0x00, 0x28, 0x1F, 0x3C, 0x00, 0x85, 0x81, 0x00});
  if (!files::write_file(argv[1], intelhex::write_intelhex(sample))) {
    std::fputs(fmt::format("velmor-make-sample: could not write {}\n", argv[1]).c_str(), stderr);
    return 1;
  }
  return 0;
}
