#pragma once
// `velmor-dev devices`: the converters and the serial ports this computer
// has, and for each converter whether this user can open it and whether
// another program holds it.
//
// Threading: plain functions on the caller's thread.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "communication/hid_access.h"
#include "communication/serial_access.h"

namespace devtool {

struct ConverterState {
  communication::HidDeviceInfo device;
  bool can_open = false;
  bool denied = false;  // the system refused this user
  bool held = false;    // another program's claim answered
  bool answered = false;
  // The report descriptor of an opened converter; no result where the HID
  // access cannot read it, and descriptor_error then says why.
  std::optional<std::vector<std::uint8_t>> descriptor;
  std::string descriptor_error;
};

// Opens each present converter and asks it who holds it: a free converter is
// claimed for a moment and given back at once.
std::vector<ConverterState> probe_converters(communication::HidAccess& access);

// `verbose` adds the HID access and each converter's report descriptor
// length. A converter whose descriptor shows numbered or short reports is
// warned about either way.
std::string devices_text(const std::vector<ConverterState>& converters,
                         const std::vector<communication::SerialPortInfo>& ports, bool verbose = false,
                         const std::string& access = {});

// The listing on standard output; 0.
int run_devices(bool verbose = false);

}  // namespace devtool
