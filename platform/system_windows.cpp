#include "platform/system.h"

namespace platform {

std::string system_name() { return "Windows"; }

}  // namespace platform
