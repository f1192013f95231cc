// hidraw on Linux and the HID class driver on Windows let one process open a
// device more than once.
#include "platform/hid.h"

namespace platform {

void prepare_hidapi() {}

}  // namespace platform
