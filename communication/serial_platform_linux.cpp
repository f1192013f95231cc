#include <filesystem>
#include <regex>

#include "communication/serial_access.h"
#include "communication/serial_platform.h"
#include "communication/serial_platform_linux.h"

namespace communication::serial_platform {

std::string usb_location(std::string_view sysfs_device_path) {
  // The USB interface a tty hangs off is named bus-ports:config.interface
  // (1-1.2:1.0); the tty's own node may sit below it (ttyUSB0) or not (ttyACM0).
  static const std::regex interface_name(R"(\d+-[\d.]+:\d+\.\d+)");
  std::string location;
  for (const auto& part : std::filesystem::path(sysfs_device_path))
    if (std::regex_match(part.string(), interface_name)) location = part.string();
  return location;
}

std::string device_name(const QSerialPortInfo& info) { return info.systemLocation().toStdString(); }

std::string hardware_id(const QSerialPortInfo& info) {
  if (!info.hasVendorIdentifier() || !info.hasProductIdentifier()) return "n/a";
  std::error_code ec;
  auto device = std::filesystem::canonical("/sys/class/tty/" + info.portName().toStdString() + "/device", ec);
  return usb_hardware_id({info.vendorIdentifier(), info.productIdentifier(), info.serialNumber().toStdString(),
                          ec ? std::string() : usb_location(device.string())});
}

}  // namespace communication::serial_platform
