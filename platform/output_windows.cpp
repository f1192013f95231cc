// Replacing the output streams on Windows.

#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

#include <cstdio>

#include "platform/output.h"

namespace platform {
namespace {

void replace_stream(std::FILE* stream, int fd, const std::filesystem::path& path) {
  int file = _wopen(path.c_str(), _O_WRONLY | _O_CREAT | _O_TRUNC, _S_IREAD | _S_IWRITE);
  if (file < 0) return;  // the stream stays as it was
  std::fflush(stream);
  _dup2(file, fd);
  _close(file);
}

}  // namespace

void redirect_output(const std::filesystem::path& out, const std::filesystem::path& err) {
  replace_stream(stdout, 1, out);
  replace_stream(stderr, 2, err);
}

}  // namespace platform
