#pragma once
// Facts about the operating system the program runs on. Each platform has
// its own file; CMake picks the one that is compiled.
//
// Threading: every function may be called from any thread.

#include <cstddef>
#include <cstdio>
#include <string>

namespace platform {

// The operating system's name: "Darwin" on macOS, "Linux" on Linux (what
// uname reports), "Windows" on Windows; empty when the system will not say.
std::string system_name();

// True on macOS, by the name above.
inline bool is_macos() { return system_name() == "Darwin"; }

// The largest flash read-back request worth asking for at once. macOS's HID
// layer holds only 30 input reports per device, so a long reply in one
// piece would overrun it whenever the reader falls behind: 1,024 bytes there.
// Elsewhere 16,384 bytes: the 64 reports kept there hold about 4 KB, and a
// reply cut short by a held-up reader fails its CRC check, after which the
// read-back asks for halves.
std::size_t max_read_chunk();

// Whether the stream is a terminal (progress redrawn in place) or a file or pipe.
bool is_terminal(std::FILE* stream);

// This process's id, for file names that must not collide between runs.
long process_id();

// True when the file exists but this user may not open it for reading and
// writing (a device node without the udev rule that opens it to the user).
bool access_denied(const std::string& path);

}  // namespace platform
