// Any text given to the Intel HEX reader either raises HexError or gives a
// dictionary that the writer turns into HEX reading back to the same rows.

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
    if (!e.line() || *e.line() == 0) std::abort();  // every error from a text names its line
    return 0;
  }

  const auto again = intelhex::parse_intelhex_text(intelhex::write_intelhex(dict), 0, 0xFFFFFFFF);
  if (again.sorted() != dict.sorted()) std::abort();

  std::size_t in_area = 0;
  for (const auto& [start, row] : dict.entries())
    if (start >= image::APP_START && start <= image::APP_END) in_area += row.size();
  const auto memory = image::convert_dict_to_memory(dict);
  if (memory.memory.size() != image::MEMORY_SIZE || memory.appsize > in_area) std::abort();
  return 0;
}
