#pragma once
// The developers' image tools: export a HEX file as the image module text,
// merge a bootloader image with an application image, encode a PIC18 jump,
// and list an image on the console.
//
// Failures print a trace line beginning with the function's name and come
// back as false or no result; malformed HEX input raises intelhex::HexError.
//
// Threading: no shared state beyond the process's trace, which may be
// written from any thread; the tools may be called from any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "image/image.h"

namespace intelhex {

// Where the bootloader sits when it is merged at the top of the 64 KB.
inline constexpr std::uint32_t TOP_BOOTLOADER_ENTRY = 0xF802;
inline constexpr std::uint32_t TOP_SAVED_RESET = 0xF7FC;

// Reads `filename` from 0x600 upward, takes the identity from the row at
// 0x604 and the revision id from git, and writes the module text to
// `outfile`. Nothing is written unless all of that succeeded.
bool export_image_module(const std::string& filename, const std::string& outfile);

// The bootloader version: the last two bytes of the image in address order,
// major first. No result when the image holds fewer than two bytes there.
struct BootloaderVersion {
  int major;
  int minor;
};
std::optional<BootloaderVersion> bootloader_version(const image::ImageDict& memory_bootloader);

// For a bootloader at address 0: moves the application's reset jump to 0x600
// and lays the bootloader rows over the application. Changes `memory_app` and
// returns it, or leaves it alone and gives no result when a row it needs is missing.
std::optional<image::ImageDict> merge_hexfile_bootloader_at_address_zero(image::ImageDict& memory_app,
                                                                         const image::ImageDict& memory_bootloader);

// For a bootloader at the top: lays the bootloader rows over the application,
// points the reset vector at the bootloader and keeps the application's reset
// jump just below it, at 0xF7FC.
std::optional<image::ImageDict> merge_hexfile(image::ImageDict& memory_app, const image::ImageDict& memory_bootloader);

// The four bytes of a PIC18 GOTO to a byte address, in memory order.
std::vector<std::uint8_t> calculate_goto(std::uint32_t goto_address);

// Exchanges the bytes of each pair; an odd byte at the end is dropped.
std::vector<std::uint8_t> _swap_bytes(const std::vector<std::uint8_t>& data);

// Prints each row in address order as "%06x <hex>" and returns the dictionary.
const image::ImageDict& print_memory(const image::ImageDict& memory);

// The short revision id of HEAD, from `git rev-parse --short HEAD` run in the
// working directory; no result when git cannot be run or the folder is no
// repository, and then `why` (when given) says which.
std::optional<std::string> git_revision(std::string* why = nullptr);

}  // namespace intelhex
