#include "communication/serial_access.h"
#include "communication/serial_platform.h"

namespace communication::serial_platform {

// COM5, not the \\.\COM5 form that Qt opens by.
std::string device_name(const QSerialPortInfo& info) { return info.portName().toStdString(); }

// Ports of FTDI's own driver carry the FTDIBUS id that Windows gives them;
// other USB serial ports the same text as on the other systems.
std::string hardware_id(const QSerialPortInfo& info) {
  if (!info.hasVendorIdentifier() || !info.hasProductIdentifier()) return "n/a";
  if (info.manufacturer() == QStringLiteral("FTDI"))
    return ftdibus_hardware_id(info.vendorIdentifier(), info.productIdentifier());
  return usb_hardware_id({info.vendorIdentifier(), info.productIdentifier(), info.serialNumber().toStdString(), {}});
}

// The system keeps no record of it that a program can read.
std::optional<std::string> port_holder(const std::string&) { return std::nullopt; }

}  // namespace communication::serial_platform
