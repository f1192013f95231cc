#pragma once
// What the Qt serial backend asks of the platform: the name a port is opened
// and listed by, and its hardware id text. One file per platform provides it.
//
// Threading: every function may be called from any thread; none keeps state.

#include <QSerialPortInfo>
#include <optional>
#include <string>

namespace communication::serial_platform {

std::string device_name(const QSerialPortInfo& info);
// "n/a" for a port that is not a USB device.
std::string hardware_id(const QSerialPortInfo& info);
// Who holds `device` open, where the system can tell ("process 1234
// (minicom)"); none where it cannot.
std::optional<std::string> port_holder(const std::string& device);

}  // namespace communication::serial_platform
