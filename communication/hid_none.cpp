// A build without hidapi: the USB port finds no converter, and says why once.

#include "communication/hid_access.h"
#include "util/trace.h"

namespace communication {
namespace {

class NoHidAccess : public HidAccess {
 public:
  std::unique_ptr<HidDevice> open(std::uint16_t, std::uint16_t) override { return nullptr; }
};

}  // namespace

std::shared_ptr<HidAccess> make_hidapi_access() {
  trace::line("WARN: this build has no USB HID support (built without hidapi); no converter can be found.");
  return std::make_shared<NoHidAccess>();
}

}  // namespace communication
