#pragma once
// How a velmor-dev command reaches its unit: the USB converter (the first
// free one) or, with --serial [PORT], a serial port: the first FTDI adapter,
// or PORT (/dev/ttyUSB0, COM5, a pseudo-terminal). Every command that talks
// to a unit takes the option through add_port_option.
//
// Threading: main thread only, like the command line it serves.

#include <CLI/CLI.hpp>

#include <optional>
#include <string>
#include <vector>

#include "bootloader/pass_result.h"

namespace commands {
struct ProgramOptions;
}

namespace devtool {

struct PortChoice {
  std::string serial_port;                  // PORT of --serial; empty: the FTDI adapter
  std::vector<CLI::Option*> serial_options;  // one per command that took the option

  bool usb() const {
    for (const CLI::Option* o : serial_options)
      if (o->count() > 0) return false;
    return true;
  }
  // Points the options at the chosen port; `failed` learns why the first
  // opening of it failed, when it did.
  void apply(commands::ProgramOptions& options, std::optional<commands::Failure>& failed) const;
};

// Adds --serial [PORT] to `command`; the choice is read after parsing.
CLI::Option* add_port_option(CLI::App& command, PortChoice& choice);

// After a command whose serial port could not be opened (the first opening
// failed, and the command has said so): when a person is at the terminal, shows
// the prompt and waits for Enter, so that the port listing can be read.
// Scripts and CI get no wait. The exit status the command ends with.
int port_failed();

}  // namespace devtool
