#include "communication/serial_access.h"
#include "communication/serial_platform.h"

namespace communication::serial_platform {

std::string device_name(const QSerialPortInfo& info) { return info.systemLocation().toStdString(); }

// Qt does not give the adapter's place on the bus here, so the id carries no
// LOCATION; the vendor and product id are what the adapter is chosen by.
std::string hardware_id(const QSerialPortInfo& info) {
  if (!info.hasVendorIdentifier() || !info.hasProductIdentifier()) return "n/a";
  return usb_hardware_id({info.vendorIdentifier(), info.productIdentifier(), info.serialNumber().toStdString(), {}});
}

// The system keeps no record of it that a program can read.
std::optional<std::string> port_holder(const std::string&) { return std::nullopt; }

}  // namespace communication::serial_platform
