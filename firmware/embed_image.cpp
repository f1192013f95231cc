// Build step: turns an image module text into C++ constants, so that the
// program carries its firmware inside itself.
//   velmor-embed-image MODULE_TEXT OUT.cpp

#include <fmt/format.h>

#include <cstdio>
#include <string>

#include "image/module_text.h"
#include "platform/files.h"

namespace {

// Returns the exit status 1 so that main can report and leave in one statement.
int fail(const std::string& reason) {
  std::fputs(fmt::format("velmor-embed-image: {}\n", reason).c_str(), stderr);
  return 1;
}

// A C++ string literal holding exactly `text`.
std::string string_literal(const std::string& text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    // An octal escape ends after three digits, so a digit that follows in the text can't be drawn
    // into it. A question mark becomes \077, since two in a row could begin a trigraph.
    if (c >= 0x20 && c < 0x7F && c != '"' && c != '\\' && c != '?')
      out += static_cast<char>(c);
    else
      out += fmt::format("\\{:03o}", c);
  }
  return out + "\"";
}

// One pass fills both tables: each row's bytes join a single flat array, and its place there is
// noted beside its address. Rows of 4 and 16 bytes get offsets 0 and 4, leaving offset at 20, the
// length of BYTES.
std::string generate(const image::ImageModule& module, const std::string& source) {
  std::string rows;
  std::string bytes;
  std::size_t offset = 0;
  std::size_t column = 0;
  for (const auto& [address, row] : module.prog.entries()) {
    rows += fmt::format("    {{{}u, {}u, {}u}},\n", address, offset, row.size());
    for (auto b : row) {
      bytes += fmt::format("{},", b);
      if (++column % 32 == 0) bytes += "\n";
    }
    offset += row.size();
  }

  std::string out;
  out += fmt::format("// Generated at build time from {}; edit that file, not this one.\n", source);
  // The header's extern declarations give the constants below external linkage; a namespace-scope
  // const would otherwise be private to the generated file.
  out += R"(#include "firmware/prog.h"

#include <array>
#include <cstdint>

namespace prog {

)";
  out += fmt::format("const int hw = {};\nconst int rev = {};\nconst int ver = {};\nconst char* const gitrev = {};\n\n",
                     module.hw, module.rev, module.ver, string_literal(module.gitrev));
  out += "namespace {\n\nstruct RowPlace {\n  std::uint32_t address;\n  std::uint32_t offset;\n  std::uint32_t length;\n};\n\n";
  // fmt halves doubled braces, so four give the two that std::array needs around braced elements.
  out += fmt::format("// In the order of the module text.\nconst std::array<RowPlace, {}> ROWS = {{{{\n{}}}}};\n\n",
                     module.prog.size(), rows);
  out += fmt::format("const std::array<std::uint8_t, {}> BYTES = {{{{\n{}\n}}}};\n\n}}  // namespace\n\n", offset, bytes);
  // The dictionary is built on the first call. Storing in ROWS order keeps the module's row order,
  // which ImageDict's equality compares.
  out += R"(const image::ImageDict& prog() {
  static const image::ImageDict dict = [] {
    image::ImageDict d;
    for (const RowPlace& r : ROWS) d.store(r.address, image::Row(BYTES.data() + r.offset, BYTES.data() + r.offset + r.length));
    return d;
  }();
  return dict;
}

}  // namespace prog
)";
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return fail("usage: velmor-embed-image MODULE_TEXT OUT.cpp");
  const std::string input = argv[1];
  const std::string output = argv[2];
  auto text = files::read_file(input);
  if (!text) return fail(fmt::format("could not read {}", input));
  image::ImageModule module;
  // Parsing comes before any writing, so malformed text leaves the output path untouched.
  try {
    module = image::read_module_text(*text);
  } catch (const image::ModuleTextError& e) {
    return fail(fmt::format("{}: {}", input, e.what()));
  }
  if (!files::write_file(output, generate(module, input))) return fail(fmt::format("could not write {}", output));
  return 0;
}
