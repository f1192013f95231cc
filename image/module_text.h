#pragma once
// The image module as text: five lines, hw=, rev=, ver=, gitrev='...' and
// prog={...}, with nothing after the closing brace. The export writes it and
// the build turns it into the program's constants.
//
// Threading: no shared state; the functions may be called from any thread.

#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>

#include "image/image.h"

namespace image {

struct ImageModule {
  int hw = 0;   // model number, 7000 + the byte at 0x604
  int rev = 0;  // the byte at 0x605
  int ver = 0;  // the byte at 0x606
  std::string gitrev;
  ImageDict prog;

  bool operator==(const ImageModule&) const = default;
};

// what() reads "line L, column C: <what was expected>".
class ModuleTextError : public std::runtime_error {
 public:
  ModuleTextError(std::size_t line, std::size_t column, const std::string& message);
  std::size_t line() const { return line_; }
  std::size_t column() const { return column_; }

 private:
  std::size_t line_;
  std::size_t column_;
};

// The dictionary literal alone: {1536: [18, 52], 1540: [51, 1, 76, 0]}, in the
// dictionary's own order.
std::string write_dict_literal(const ImageDict& dict);

// The whole module text. gitrev must hold no apostrophe and no line end.
std::string write_module_text(const ImageModule& module);

// Accepts exactly the text form (a line end may be LF or CR LF) and raises
// ModuleTextError at the first place where the text deviates from it.
ImageModule read_module_text(std::string_view text);

}  // namespace image
