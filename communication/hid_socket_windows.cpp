// velmor-unit-sim, and with it the stream socket that serves its converter,
// is built for POSIX systems only: on Windows a simulator path finds no
// converter.

#include "communication/hid_access.h"
#include "util/trace.h"

namespace communication {
namespace {

class NoSocketAccess : public HidAccess {
 public:
  std::unique_ptr<HidDevice> open(std::uint16_t, std::uint16_t) override { return nullptr; }
};

}  // namespace

std::shared_ptr<HidAccess> make_socket_access(const std::string& socket_path) {
  trace::line("WARN: VELMOR_SIMULATOR=" + socket_path + " is ignored: the simulated unit is not served on Windows.");
  return std::make_shared<NoSocketAccess>();
}

}  // namespace communication
