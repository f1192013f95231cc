// Linux and Windows keep enough input reports per device for a whole
// 16 KB reply.
#include "platform/system.h"

namespace platform {

std::size_t max_read_chunk() { return 16384; }

}  // namespace platform
