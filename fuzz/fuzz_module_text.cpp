// Any text given to the image module reader either raises ModuleTextError or
// is a module that the writer reproduces: exactly, when it came with LF line ends.

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "image/module_text.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  image::ImageModule module;
  try {
    module = image::read_module_text(text);
  } catch (const image::ModuleTextError& e) {
    if (e.line() < 1 || e.line() > 5 || e.column() < 1) std::abort();
    return 0;
  }
  const std::string written = image::write_module_text(module);
  if (image::read_module_text(written) != module) std::abort();
  if (text.find('\r') == std::string_view::npos && written != text) std::abort();
  return 0;
}
