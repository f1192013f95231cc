#pragma once
// Linux only: where in sysfs a serial port's USB adapter sits.
//
// Threading: every function may be called from any thread; none keeps state.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "communication/serial_access.h"

namespace communication::serial_platform {

// The USB location (1-1.2:1.0) in a resolved sysfs device path; empty when
// the path holds no USB interface.
std::string usb_location(std::string_view sysfs_device_path);

// The USB ids and serial number of the device a resolved sysfs device path
// lies below (the nearest folder up with idVendor and idProduct); none for a
// port that is no USB device. Read where udev's properties are missing.
std::optional<UsbPortFacts> usb_facts_from_sysfs(const std::filesystem::path& sysfs_device_path);

// The lock folders a serial port's lock file (LCK..ttyUSB0) may lie in.
std::vector<std::filesystem::path> lock_folders();
// Who holds the port by its lock file: "process 1234 (minicom)" when a lock
// file in one of `folders` names a process that runs; none otherwise.
std::optional<std::string> lock_holder(const std::string& device, const std::vector<std::filesystem::path>& folders);

}  // namespace communication::serial_platform
