// hidapi on macOS seizes a device for the first handle by default; the
// second handle of the USB port would then fail to open. Opening shared is
// safe here: which host owns a converter is settled by the converter's own
// cookie claim, not by the operating system.
#include <hidapi/hidapi.h>
#include <hidapi/hidapi_darwin.h>

#include "platform/hid.h"

namespace platform {

void prepare_hidapi() { hid_darwin_set_open_exclusive(0); }

}  // namespace platform
