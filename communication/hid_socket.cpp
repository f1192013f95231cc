// Placeholder until the simulator transport lands: no simulated converter is ever present.
#include "communication/hid_access.h"

namespace communication {
namespace {
class NoSimulator : public HidAccess {
 public:
  std::unique_ptr<HidDevice> open(std::uint16_t, std::uint16_t) override { return nullptr; }
};
}  // namespace

std::shared_ptr<HidAccess> make_socket_access(const std::string&) { return std::make_shared<NoSimulator>(); }

}  // namespace communication
