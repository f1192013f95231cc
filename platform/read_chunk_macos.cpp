// hidapi on macOS queues at most 30 input reports per device and drops the
// oldest beyond that, so the read-back asks for replies short enough that the
// reader never falls that far behind.
#include "platform/system.h"

namespace platform {

std::size_t max_read_chunk() { return 1024; }

}  // namespace platform
