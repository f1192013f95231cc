// velmor-hex: the firmware developers' image tools on the command line.
//   export APP.hex OUT              the image module text the program is built with
//   merge BOOT.hex APP.hex OUT.hex  one image for a unit whose bootloader sits at 0
//   print FILE.hex                  every row as "<address> <bytes>"

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include <cstdio>
#include <exception>
#include <initializer_list>
#include <string>

#include "image/intelhex.h"
#include "image/tools.h"
#include "platform/files.h"
#include "tools/common/plain_paths.h"
#include "util/version.h"

namespace {

int fail(const std::string& reason) {
  std::fputs(fmt::format("velmor-hex: {}\n", reason).c_str(), stderr);
  return 1;
}

// Reads a HEX file; a malformed one raises HexError with the file named, one
// that cannot be read says why in `why`.
std::optional<image::ImageDict> read(const std::string& filename, std::uint32_t start, std::uint32_t end,
                                     std::string& why) {
  try {
    return intelhex::read_intelhex(filename, start, end, &why);
  } catch (const intelhex::HexError& e) {
    throw intelhex::HexError(fmt::format("{}: {}", filename, e.what()));
  }
}

// Writing the output over an input would lose the input: the output replaces
// the file only after everything is read, but then the input is gone.
bool output_is_an_input(const std::string& out, std::initializer_list<std::string> inputs) {
  for (const auto& in : inputs)
    if (files::same_file(out, in)) {
      fail(fmt::format("{} is the input file {}; choose another output file", out, in));
      return true;
    }
  return false;
}

int run_export(const std::string& app, const std::string& out) {
  if (output_is_an_input(out, {app})) return 1;
  try {
    return intelhex::export_image_module(app, out) ? 0 : 1;  // a failed export has said why
  } catch (const intelhex::HexError& e) {
    throw intelhex::HexError(fmt::format("{}: {}", app, e.what()));
  }
}

int run_merge(const std::string& boot, const std::string& app, const std::string& out) {
  if (output_is_an_input(out, {boot, app})) return 1;
  std::string why;
  auto memory_bootloader = read(boot, 0, 0xFFFF, why);
  if (!memory_bootloader) return fail(fmt::format("could not read {}: {}", boot, why));
  auto memory_app = read(app, 0, 0xFFFFFF, why);
  if (!memory_app) return fail(fmt::format("could not read {}: {}", app, why));
  auto merged = intelhex::merge_hexfile_bootloader_at_address_zero(*memory_app, *memory_bootloader);
  if (!merged) return 1;  // the merge has said why
  if (!files::write_file(out, intelhex::write_intelhex(*merged))) return fail(fmt::format("could not write {}", out));
  return 0;
}

int run_print(const std::string& filename) {
  std::string why;
  auto memory = read(filename, 0, 0xFFFFFF, why);
  if (!memory) return fail(fmt::format("could not read {}: {}", filename, why));
  intelhex::print_memory(*memory);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App cli{"Intel HEX tools for Velmor firmware images", "velmor-hex"};
  cli.set_version_flag("--version", "velmor-hex " VELMOR_VERSION);
  cli.require_subcommand(1);

  std::string export_in, export_out;
  auto* exp = cli.add_subcommand("export", "Write the image module text of an application HEX file (rows from 0x600 up; "
                                           "model, revision and version from the row at 0x604; revision id from git)");
  exp->add_option("APP.hex", export_in, "application HEX file")->required();
  exp->add_option("OUT", export_out, "image module file to create or replace")->required();

  std::string merge_boot, merge_app, merge_out;
  auto* merge = cli.add_subcommand("merge", "Merge a bootloader at address 0 with an application into one HEX file "
                                            "(the application's reset jump moves to 0x600)");
  merge->add_option("BOOT.hex", merge_boot, "bootloader HEX file, read from 0 to 0xFFFF")->required();
  merge->add_option("APP.hex", merge_app, "application HEX file, read in full")->required();
  merge->add_option("OUT.hex", merge_out, "merged HEX file to create or replace")->required();

  std::string print_in;
  auto* print = cli.add_subcommand("print", "List every row of a HEX file in address order");
  print->add_option("FILE.hex", print_in, "HEX file")->required();
  tools::paths_may_start_with_slash(cli);

  try {
    cli.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // CLI11 prints its own message (or the help); a usage error ends with 2,
    // as command-line tools conventionally do, not with CLI11's own codes.
    return cli.exit(e) == 0 ? 0 : 2;
  }

  try {
    if (*exp) return run_export(export_in, export_out);
    if (*merge) return run_merge(merge_boot, merge_app, merge_out);
    if (*print) return run_print(print_in);
  } catch (const intelhex::HexError& e) {
    return fail(e.what());
  } catch (const std::exception& e) {
    return fail(e.what());
  }
  return 1;
}
