#pragma once
// Linux only: where in sysfs a serial port's USB adapter sits.

#include <string>
#include <string_view>

namespace communication::serial_platform {

// The USB location (1-1.2:1.0) in a resolved sysfs device path; empty when
// the path holds no USB interface.
std::string usb_location(std::string_view sysfs_device_path);

}  // namespace communication::serial_platform
