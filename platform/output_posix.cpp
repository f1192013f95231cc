// Replacing the output streams on Linux and macOS.

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

#include "platform/output.h"

namespace platform {
namespace {

void replace_stream(std::FILE* stream, int fd, const std::filesystem::path& path) {
  int file = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (file < 0) return;  // the stream stays as it was
  std::fflush(stream);
  ::dup2(file, fd);
  ::close(file);
}

}  // namespace

void redirect_output(const std::filesystem::path& out, const std::filesystem::path& err) {
  replace_stream(stdout, STDOUT_FILENO, out);
  replace_stream(stderr, STDERR_FILENO, err);
}

}  // namespace platform
