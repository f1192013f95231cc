// What every HID access and device does unless its backend does more. Kept
// apart from the choice of backend, so that a backend (the simulated unit's
// included) needs none of the others.

#include "communication/hid_access.h"

namespace communication {

std::vector<HidDeviceInfo> HidAccess::enumerate(std::uint16_t, std::uint16_t) { return {}; }

std::unique_ptr<HidDevice> HidAccess::open_path(const std::string&) { return nullptr; }

std::optional<std::vector<std::uint8_t>> HidDevice::report_descriptor() { return std::nullopt; }

}  // namespace communication
