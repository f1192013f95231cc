// Builds without Qt SerialPort (the Windows cross-build of the command-line
// tools) have no serial ports: the listing is empty and every open says why.

#include "communication/serial_access.h"

namespace communication {
namespace {

class NoSerialAccess : public SerialAccess {
 public:
  std::vector<SerialPortInfo> list_ports() override { return {}; }
  SerialOpenResult open(const std::string& device, const SerialSettings&) override {
    return {nullptr, device + ": serial ports are not available in this build"};
  }
};

}  // namespace

std::shared_ptr<SerialAccess> make_qt_serial_access() { return std::make_shared<NoSerialAccess>(); }

}  // namespace communication
