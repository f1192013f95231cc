/*
 * Adds the --serial option to commands and turns the parsed choice into the options a pass opens
 * its port with. add_port_option must run before parsing and apply after it, since usb() decides
 * by whether a registered option was given.
 */
#include "tools/dev/port_option.h"

#include <cstdio>
#include <iostream>

#include <memory>
#include <utility>

#include "bootloader/claim.h"
#include "bootloader/drivers.h"
#include "bootloader/link.h"
#include "communication/rs232.h"
#include "platform/system.h"

namespace devtool {

CLI::Option* add_port_option(CLI::App& command, PortChoice& choice) {
  auto* option = command
                      .add_option("--serial", choice.serial_port,
                                  "talk to the unit's UART through a serial port instead of the USB converter: "
                                  "without PORT the first FTDI adapter (USB id 0403:6001), else PORT "
                                  "(/dev/ttyUSB0, COM5, a pseudo-terminal)")
                      ->expected(0, 1)
                      ->type_name("[PORT]");
  // Kept because usb() counts occurrences: a bare --serial selects a serial port though
  // serial_port stays empty.
  choice.serial_options.push_back(option);
  return option;
}

void PortChoice::apply(commands::ProgramOptions& options, std::optional<commands::Failure>& failed) const {
  options.usb = usb();
  if (!usb()) options.port_name = serial_port;
  options.open = [&failed, first = std::make_shared<bool>(true)](msg::Link& link, const msg::ClaimOptions& claim) {
    auto port = msg::claim_port(claim, link.trace, link.clock, link.stop);
    // The exchange uses up the flag even on success, so a later failed reopening leaves `failed`
    // alone.
    if (std::exchange(*first, false) && !port) failed = port.failure();
    return port;
  };
}

int port_failed() {
  // A person at the terminal reads the port listing above before it scrolls
  // away; anything else must not hang on an input that never comes.
  if (platform::is_terminal(stdin)) {
    std::fputs(communication::QUIT_PROMPT.data(), stdout);
    std::fflush(stdout);
    std::string ignored;
    std::getline(std::cin, ignored);
  }
  return 1;
}

}  // namespace devtool
