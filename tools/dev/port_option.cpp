#include "tools/dev/port_option.h"

#include <cstdio>
#include <iostream>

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
  choice.serial_options.push_back(option);
  return option;
}

void PortChoice::apply(msg::Link& link) const {
  if (!usb()) link.port_name = serial_port;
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
