// Any text given to the Intel HEX reader either raises HexError or gives a
// dictionary that the writer turns into HEX reading back to the same rows, and
// whose memory image holds at each address the bytes its rows agree on.

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "image/intelhex.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  image::ImageDict dict;
  try {
    dict = intelhex::parse_intelhex_text(text, 0, 0xFFFFFFFF);
  } catch (const intelhex::HexError& e) {
    // Every error from a text names its line; an empty text has none.
    if ((!e.line() || *e.line() == 0) && !text.empty()) std::abort();
    return 0;
  }

  const auto again = intelhex::parse_intelhex_text(intelhex::write_intelhex(dict), 0, 0xFFFFFFFF);
  if (again.sorted() != dict.sorted()) std::abort();

  // Rows from one file agree wherever they overlap (a later record's bytes go
  // into every row it covers), so each byte laid in the area is the one that
  // every row covering it holds, whatever the order of laying.
  const auto memory = image::convert_dict_to_memory(dict);
  if (memory.memory.size() != image::MEMORY_SIZE) std::abort();
  std::size_t in_area = 0;
  for (const auto& [start, row] : dict.entries())
    for (std::size_t i = 0; i < row.size(); ++i) {
      const std::uint64_t address = std::uint64_t{start} + i;
      if (address < image::APP_START || address > image::APP_END) continue;
      ++in_area;
      if (memory.memory[address] != row[i]) std::abort();
    }
  if (memory.appsize != in_area) std::abort();
  return 0;
}
