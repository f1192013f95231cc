/*
 * Exports an application HEX file as module text and merges bootloader and application images,
 * with the helpers that encode the jump and find the versions. The export goes from reading
 * through the identity check and git to writing, and stops at the first step that fails. Both
 * merges make all their checks before the first store, so a refused merge leaves the application
 * image as it was. After that the order of the stores matters, since the bootloader's rows can
 * cover the reset row that has to be kept.
 */
#include "image/tools.h"

#include <fmt/format.h>

#include <algorithm>

#include "image/intelhex.h"
#include "image/module_text.h"
#include "platform/files.h"
#include "platform/process.h"
#include "util/trace.h"

namespace intelhex {
namespace {

constexpr double GIT_TIME_LIMIT = 30.0;

// Text without a line end is taken whole, because find_first_of then gives npos.
std::string first_line(const std::string& text) {
  std::string line = text.substr(0, text.find_first_of("\r\n"));
  // git's own words, shown to the developer; keep them to plain text
  for (char& c : line)
    if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7F) c = '?';
  return line;
}

// An empty dictionary gives 0xFFFFFFFF. The merges ask only after bootloader_version has
// succeeded, which rules that out.
std::uint32_t lowest_address(const image::ImageDict& dict) {
  std::uint32_t lowest = 0xFFFFFFFFu;
  for (const auto& entry : dict.entries()) lowest = std::min(lowest, entry.first);
  return lowest;
}

void lay_over(image::ImageDict& memory_app, const image::ImageDict& memory_bootloader) {
  for (const auto& [address, row] : memory_bootloader.entries()) memory_app.store(address, row);
}

}  // namespace

std::optional<std::string> git_revision(std::string* why) {
  auto failed = [why](std::string reason) -> std::optional<std::string> {
    if (why) *why = std::move(reason);
    return std::nullopt;
  };
  process::Options options;
  options.timeout = GIT_TIME_LIMIT;
  auto result = process::run({"git", "rev-parse", "--short", "HEAD"}, options);
  if (!result) return failed("git could not be started (is it installed and on the PATH?)");
  // Asked before the exit status: a child ended by a signal has status -1 and would otherwise be
  // reported as a missing revision.
  if (result->timed_out) return failed(fmt::format("git rev-parse did not finish within {} s", GIT_TIME_LIMIT));
  if (result->exit_status != 0)
    return failed(fmt::format("git rev-parse --short HEAD found no revision in the working directory: {}",
                              first_line(result->err)));
  std::string revision;
  for (char c : result->out)
    if (c != '\r' && c != '\n') revision += c;
  // An apostrophe would end the quoted gitrev early when the module text is read back. all_of is
  // true for an empty string, so emptiness is tested separately below.
  const bool plain = std::all_of(revision.begin(), revision.end(), [](char c) {
    return static_cast<unsigned char>(c) > 0x20 && static_cast<unsigned char>(c) < 0x7F && c != '\'';
  });
  if (revision.empty() || !plain) return failed(fmt::format("git gave no usable revision id ({})", first_line(result->out)));
  return revision;
}

bool export_image_module(const std::string& filename, const std::string& outfile) {
  std::string why;
  // A malformed record throws through this function; the output file is untouched then, as writing
  // it is the last step.
  auto app = read_intelhex(filename, image::APP_START, 0xFFFFFF, &why);
  if (!app) {
    trace::print("export_image_module: could not read {}: {}; {} not written", filename, why, outfile);
    return false;
  }
  const image::Row* identity = app->find(image::IDENTITY_ADDRESS);
  if (!identity) {
    trace::print("export_image_module: {} has no row that begins at 0x604, so there are no identity bytes to "
                 "export; {} not written",
                 filename, outfile);
    return false;
  }
  // Bytes 0, 1 and 2 of this row become hw, rev and ver below, so a shorter row would be read past
  // its end.
  if (identity->size() < 3) {
    trace::print("export_image_module: the row at 0x604 in {} holds {} byte(s), the identity needs 3; {} not written",
                 filename, identity->size(), outfile);
    return false;
  }
  // Git is asked only once the image has proved usable, so a bad file is reported without starting
  // a child.
  auto revision = git_revision(&why);
  if (!revision) {
    trace::print("export_image_module: {}; {} not written", why, outfile);
    return false;
  }

  trace::line(filename);
  // identity points into the dictionary held by app, which therefore must not change between the
  // lookup and this line.
  image::ImageModule module{image::model_number((*identity)[0]), (*identity)[1], (*identity)[2], *revision, *app};
  if (!files::write_file(outfile, image::write_module_text(module))) {
    trace::print("export_image_module: could not write {}", outfile);
    return false;
  }
  return true;
}

std::optional<BootloaderVersion> bootloader_version(const image::ImageDict& memory_bootloader) {
  if (memory_bootloader.empty()) return std::nullopt;
  // Sorting is needed because the dictionary keeps its own order, in which the last row need not
  // be the highest.
  auto rows = memory_bootloader.sorted();
  const image::Row& v = rows.back().second;
  if (v.size() > 1) return BootloaderVersion{v[v.size() - 2], v.back()};
  // The version may be split over two rows: [7, 2] followed by [5] gives 2.5. An empty last row,
  // or an empty one before a single byte, gives no result.
  if (v.size() == 1 && rows.size() > 1) {
    const image::Row& u = rows[rows.size() - 2].second;
    if (!u.empty()) return BootloaderVersion{u.back(), v.back()};
  }
  return std::nullopt;
}

std::optional<image::ImageDict> merge_hexfile_bootloader_at_address_zero(image::ImageDict& memory_app,
                                                                         const image::ImageDict& memory_bootloader) {
  auto version = bootloader_version(memory_bootloader);
  if (!version) {
    trace::print("merge_hexfile_bootloader_at_address_zero: the bootloader image is too short to carry its version");
    return std::nullopt;
  }
  const image::Row* reset = memory_app.find(0);
  if (!reset) {
    trace::print("merge_hexfile_bootloader_at_address_zero: the application has no row at address 0 (its reset jump)");
    return std::nullopt;
  }
  const image::Row* identity = memory_app.find(image::IDENTITY_ADDRESS);
  // Two bytes are enough here, as only the model number and the revision are printed.
  if (!identity || identity->size() < 2) {
    trace::print("merge_hexfile_bootloader_at_address_zero: the application has no identity row at 0x604");
    return std::nullopt;
  }

  // Printed before the first store, since identity points into memory_app, which the stores below
  // change.
  trace::print("Bootloader version: {}.{}  Start: 0x{:04x} AppHardware: {}.{}", version->major, version->minor,
               lowest_address(memory_bootloader), image::model_number((*identity)[0]), (*identity)[1]);
  // The jump is copied out and stored at its new place before the bootloader is laid over, because
  // a bootloader row at address 0 would take the place of the original.
  image::Row jump = *reset;
  memory_app.store(image::APP_START, std::move(jump));
  lay_over(memory_app, memory_bootloader);
  return memory_app;
}

std::optional<image::ImageDict> merge_hexfile(image::ImageDict& memory_app, const image::ImageDict& memory_bootloader) {
  auto version = bootloader_version(memory_bootloader);
  if (!version) {
    trace::print("merge_hexfile: the bootloader image is too short to carry its version");
    return std::nullopt;
  }
  // Either image may supply the row at 0. As the rows are laid over before it is looked up, this
  // test is what keeps the unchecked find(0) below from dereferencing null.
  if (!memory_app.contains(0) && !memory_bootloader.contains(0)) {
    trace::print("merge_hexfile: the application has no row at address 0 (its reset jump)");
    return std::nullopt;
  }

  trace::print("Bootloader version: {}.{}  Start: 0x{:04x}", version->major, version->minor,
               lowest_address(memory_bootloader));
  lay_over(memory_app, memory_bootloader);
  // Taken as a copy before the next store puts the jump to the bootloader at address 0; the other
  // way round, that new jump would be saved instead.
  image::Row reset = *memory_app.find(0);
  memory_app.store(0, calculate_goto(TOP_BOOTLOADER_ENTRY));
  memory_app.store(TOP_SAVED_RESET, std::move(reset));
  return memory_app;
}

// PIC18 program addresses count 16-bit words, hence the halving. For 0xF802, k is 0x7C01: its low
// byte gives 0xEF01, the bits above give 0xF07C, and swapping each pair yields 01 EF 7C F0, low
// byte first.
std::vector<std::uint8_t> calculate_goto(std::uint32_t goto_address) {
  const std::uint32_t k = goto_address / 2;
  const std::uint32_t first = 0xEF00 | (k & 0xFF);
  const std::uint32_t second = 0xF000 | ((k >> 8) & 0xFFF);
  return _swap_bytes({static_cast<std::uint8_t>(first >> 8), static_cast<std::uint8_t>(first),
                      static_cast<std::uint8_t>(second >> 8), static_cast<std::uint8_t>(second)});
}

std::vector<std::uint8_t> _swap_bytes(const std::vector<std::uint8_t>& data) {
  std::vector<std::uint8_t> out;
  out.reserve(data.size());
  // Comparing i + 1 rather than size() - 1 keeps the unsigned arithmetic from wrapping on empty
  // data. {1, 2, 3} gives {2, 1}.
  for (std::size_t i = 0; i + 1 < data.size(); i += 2) {
    out.push_back(data[i + 1]);
    out.push_back(data[i]);
  }
  return out;
}

const image::ImageDict& print_memory(const image::ImageDict& memory) {
  for (const auto& [address, row] : memory.sorted()) trace::print("{:06x} {}", address, hex_string(row));
  return memory;
}

}  // namespace intelhex
