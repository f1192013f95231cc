#pragma once
// Descriptors opened close-on-exec on every POSIX system. Linux sets the flag
// at creation (pipe2); elsewhere (macOS has no pipe2) it is set right after,
// which is enough for programs that start no child while opening descriptors
// on another thread.
//
// Threading: safe from any thread; see above for a child started meanwhile.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace util {

inline bool set_cloexec(int fd) {
  int flags = ::fcntl(fd, F_GETFD);
  return flags >= 0 && ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC) == 0;
}

inline bool set_nonblock(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  return flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

// A pipe whose two ends are close-on-exec and, when asked, non-blocking.
// On failure neither end is left open and errno says why.
inline bool make_pipe(int fds[2], bool nonblock = false) {
#ifdef __linux__
  if (::pipe2(fds, O_CLOEXEC | (nonblock ? O_NONBLOCK : 0)) == 0) return true;
  if (errno != ENOSYS) return false;
#endif
  if (::pipe(fds) != 0) return false;
  for (int i = 0; i < 2; ++i) {
    if (!set_cloexec(fds[i]) || (nonblock && !set_nonblock(fds[i]))) {
      int err = errno;
      ::close(fds[0]);
      ::close(fds[1]);
      fds[0] = fds[1] = -1;
      errno = err;
      return false;
    }
  }
  return true;
}

}  // namespace util
