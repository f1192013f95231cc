#pragma once
// The programming drivers: one call programs a unit from waiting for its
// converter to closing the port; another dumps the EEPROM.

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "bootloader/cmd.h"
#include "image/image.h"

namespace commands {

// Module-wide settings, read each time they are used. A speed given to
// program_unit replaces the value for every later pass in the process.
extern int APPLICATION_BAUDRATE;  // 4800
extern int BOOTLOADER_BAUDRATE;   // 250000
inline constexpr int BL_WRITE_SIZE = 1024;

// The image to write: a HEX file name, or an image dictionary.
using Source = std::variant<std::string, image::ImageDict>;

struct ProgramOptions {
  bool logapplication = false;          // development mode (log console between passes)
  cmd::Queue* queue = nullptr;          // upgrade events go here; none posted without it
  bool usb = true;                      // false: the FTDI serial port
  std::optional<int> app_baudrate;      // becomes APPLICATION_BAUDRATE
  std::optional<int> boot_baudrate;     // becomes BOOTLOADER_BAUDRATE
  std::vector<std::string> log_to_file; // development mode: lines for the signal-info log
};

bool program_unit(const Source& filename, const ProgramOptions& options = {});

// Dumps 512 EEPROM bytes to "eeprom.txt". False when the bootloader could not
// be entered; no result otherwise.
std::optional<bool> read_eeprom(cmd::Queue* queue = nullptr);

}  // namespace commands
