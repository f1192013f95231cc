#include <io.h>
#include <process.h>
#include <windows.h>

#include <cstdio>

#include "platform/system.h"

namespace platform {

std::string system_name() { return "Windows"; }

bool is_terminal(std::FILE* stream) { return ::_isatty(::_fileno(stream)) != 0; }

long process_id() { return static_cast<long>(::_getpid()); }

// Device paths are opened through the HID layer, which reports refusals itself.
bool access_denied(const std::string&) { return false; }

}  // namespace platform
