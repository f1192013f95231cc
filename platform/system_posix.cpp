/*
 * Answers questions about the system through direct POSIX calls, keeping nothing between them.
 */
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>

#include "platform/system.h"

namespace platform {

std::string system_name() {
  utsname u{};
  if (uname(&u) != 0) return "";
  return u.sysname;
}

bool is_terminal(std::FILE* stream) { return ::isatty(::fileno(stream)) == 1; }

long process_id() { return static_cast<long>(::getpid()); }

bool access_denied(const std::string& path) {
  // errno counts only once access has failed; a missing file gives ENOENT, so false.
  return ::access(path.c_str(), R_OK | W_OK) != 0 && (errno == EACCES || errno == EPERM);
}

}  // namespace platform
