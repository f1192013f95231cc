#pragma once
// Facts about the operating system the program runs on. Each platform has
// its own file; CMake picks the one that is compiled. All functions may be
// called from any thread.

#include <cstddef>
#include <string>

namespace platform {

// The operating system's name: "Darwin" on macOS, "Linux" on Linux (what
// uname reports), "Windows" on Windows; empty when the system will not say.
std::string system_name();

// The largest flash read-back request worth asking for at once. macOS's HID
// layer holds only a few input reports per device, so a long reply in one
// piece would overrun it: 1,024 bytes there, 16,384 bytes elsewhere.
std::size_t max_read_chunk();

}  // namespace platform
