// Ending the process and replacing its output streams on Windows.

#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>

#include "upgrade/velmor_upgrade.h"

namespace velmor_upgrade {
namespace {

void replace_stream(std::FILE* stream, int fd, const std::filesystem::path& path) {
  int file = _wopen(path.c_str(), _O_WRONLY | _O_CREAT | _O_TRUNC, _S_IREAD | _S_IWRITE);
  if (file < 0) return;  // the stream stays as it was
  std::fflush(stream);
  _dup2(file, fd);
  _close(file);
}

}  // namespace

void save_console_state() {}

void end_process(int status) {
  std::fflush(nullptr);
  // No destructors of program-wide objects: a worker blocked in a pass may
  // still be using them.
  std::_Exit(status);
}

void redirect_output(const std::filesystem::path& out, const std::filesystem::path& err) {
  replace_stream(stdout, 1, out);
  replace_stream(stderr, 2, err);
}

}  // namespace velmor_upgrade
