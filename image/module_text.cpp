/*
 * Turns an image module into its text and reads exactly that text back. Reading runs on one cursor
 * that read_module_text hands to read_dict and on to read_row, so the order of the calls is the
 * grammar itself. Each step moves the cursor past what it accepts or throws at the current place,
 * so a caller never gets a half-filled module. The writer puts out the same single blanks after
 * commas and colons that the reader insists on.
 */
#include "image/module_text.h"

#include <fmt/format.h>

#include <charconv>
#include <cstdint>
#include <limits>

namespace image {
namespace {

// The largest 64-bit value has 20 digits, so 24 characters always suffice and ec needs no check.
// to_chars writes no closing zero, hence the append up to end.
void append_number(std::string& out, std::uint64_t value) {
  char buffer[24];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
  out.append(buffer, end);
}

// Walks the text once, keeping line and column for messages.
class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  // The column counts bytes from 1: pos_ 7 on a line that starts at 5 gives column 3.
  [[noreturn]] void fail(const std::string& what) const {
    throw ModuleTextError(line_, pos_ - line_start_ + 1, what);
  }

  bool at_end() const { return pos_ >= text_.size(); }
  char peek() const { return at_end() ? '\0' : text_[pos_]; }

  // A remainder shorter than the word compares unequal. On false the cursor stays put, so callers
  // can try one alternative after another.
  bool accept(std::string_view word) {
    if (text_.substr(pos_, word.size()) != word) return false;
    pos_ += word.size();
    return true;
  }

  void expect(std::string_view word) {
    if (!accept(word)) fail(fmt::format("expected \"{}\"", word));
  }

  // Line counting happens here alone; it stays right because quoted_text refuses line ends and no
  // other accepted word holds one.
  void expect_line_end() {
    if (accept("\n") || accept("\r\n")) {
      ++line_;
      line_start_ = pos_;
      return;
    }
    fail("expected the end of the line");
  }

  void expect_end() {
    if (!at_end()) fail("expected the end of the text after the dictionary");
  }

  // A decimal number without sign or leading zeros, at most `limit`.
  std::uint64_t number(std::uint64_t limit, const char* what) {
    const std::size_t start = pos_;
    if (!is_digit(peek())) fail(fmt::format("expected {} in decimal", what));
    // A lone 0 passes and 007 does not, so each value has one spelling.
    if (peek() == '0' && pos_ + 1 < text_.size() && is_digit(text_[pos_ + 1]))
      fail(fmt::format("{} has a leading zero", what));
    std::uint64_t value = 0;
    while (is_digit(peek())) {
      value = value * 10 + static_cast<std::uint64_t>(peek() - '0');
      // Testing after each digit keeps the value small enough that the next multiplication cannot
      // overflow. With limit 255, the text 256 goes 2, 25, 256 and fails, with the cursor set back
      // so the message points at the first digit.
      if (value > limit) {
        pos_ = start;
        fail(fmt::format("{} is larger than {}", what, limit));
      }
      ++pos_;
    }
    return value;
  }

  std::string quoted_text() {
    std::string value;
    while (true) {
      if (at_end()) fail("expected the closing apostrophe");
      const char c = peek();
      if (c == '\'') break;
      if (c == '\n' || c == '\r') fail("expected the closing apostrophe before the end of the line");
      value += c;
      ++pos_;
    }
    ++pos_;
    return value;
  }

  std::size_t mark() const { return pos_; }
  // Moves the position but not the line data, so a mark is good only within the line it was taken
  // on.
  void rewind(std::size_t position) { pos_ = position; }

 private:
  static bool is_digit(char c) { return c >= '0' && c <= '9'; }

  std::string_view text_;
  std::size_t pos_ = 0;
  std::size_t line_ = 1;
  std::size_t line_start_ = 0;
};

constexpr auto INT_LIMIT = static_cast<std::uint64_t>(std::numeric_limits<int>::max());

Row read_row(Reader& in) {
  Row row;
  in.expect("[");
  if (in.accept("]")) return row;
  while (true) {
    row.push_back(static_cast<std::uint8_t>(in.number(255, "a byte value")));
    if (in.accept("]")) return row;
    if (!in.accept(", ")) in.fail("expected \", \" or \"]\"");
  }
}

ImageDict read_dict(Reader& in) {
  ImageDict dict;
  in.expect("{");
  if (in.accept("}")) return dict;
  while (true) {
    const std::size_t at = in.mark();
    const auto address = static_cast<std::uint32_t>(in.number(0xFFFFFFFFu, "an address"));
    // Tested before the row is read; the cursor goes back so the error names the place of the
    // repeated address.
    if (dict.contains(address)) {
      in.rewind(at);
      in.fail(fmt::format("address {} occurs a second time", address));
    }
    in.expect(": ");
    dict.store(address, read_row(in));
    if (in.accept("}")) return dict;
    if (!in.accept(", ")) in.fail("expected \", \" or \"}\"");
  }
}

}  // namespace

ModuleTextError::ModuleTextError(std::size_t line, std::size_t column, const std::string& message)
    : std::runtime_error(fmt::format("line {}, column {}: {}", line, column, message)), line_(line), column_(column) {}

std::string write_dict_literal(const ImageDict& dict) {
  std::string out;
  std::size_t bytes = 0;
  for (const auto& entry : dict.entries()) bytes += entry.second.size();
  // An upper bound: 10 address digits, the colon, blank and two brackets, and a separator make 16
  // per row; three digits and a separator make 5 per byte.
  out.reserve(2 + dict.size() * 16 + bytes * 5);
  out += '{';
  bool first_entry = true;
  for (const auto& [address, row] : dict.entries()) {
    if (!first_entry) out += ", ";
    first_entry = false;
    append_number(out, address);
    out += ": [";
    for (std::size_t i = 0; i < row.size(); ++i) {
      if (i) out += ", ";
      append_number(out, row[i]);
    }
    out += ']';
  }
  out += '}';
  return out;
}

std::string write_module_text(const ImageModule& module) {
  return fmt::format("hw={}\nrev={}\nver={}\ngitrev='{}'\n", module.hw, module.rev, module.ver, module.gitrev) +
         "prog=" + write_dict_literal(module.prog);
}

ImageModule read_module_text(std::string_view text) {
  Reader in(text);
  ImageModule module;
  in.expect("hw=");
  module.hw = static_cast<int>(in.number(INT_LIMIT, "the model number"));
  in.expect_line_end();
  in.expect("rev=");
  module.rev = static_cast<int>(in.number(INT_LIMIT, "the revision"));
  in.expect_line_end();
  in.expect("ver=");
  module.ver = static_cast<int>(in.number(INT_LIMIT, "the version"));
  in.expect_line_end();
  in.expect("gitrev='");
  module.gitrev = in.quoted_text();
  in.expect_line_end();
  in.expect("prog=");
  module.prog = read_dict(in);
  // Even a line end after the closing brace is refused, matching the writer, which puts none
  // there.
  in.expect_end();
  return module;
}

}  // namespace image
