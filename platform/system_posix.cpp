#include <sys/utsname.h>

#include "platform/system.h"

namespace platform {

std::string system_name() {
  utsname u{};
  if (uname(&u) != 0) return "";
  return u.sysname;
}

}  // namespace platform
