// Linux (hidraw) and Windows (hidapi) keep 64 input reports per device,
// about 4 KB, not a whole 16 KB reply. Asking for 16 KB at once is still
// right: the port's reader thread empties that queue as reports arrive, and
// when the reader is held up long enough for reports to be lost, the reply's
// CRC check fails and the read-back halves its requests and asks again.
#include "platform/system.h"

namespace platform {

std::size_t max_read_chunk() { return 16384; }

}  // namespace platform
