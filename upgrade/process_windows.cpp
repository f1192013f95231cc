// Ending the process and replacing its output streams on Windows.

#include <windows.h>

#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>

#include "bootloader/msg.h"
#include "communication/usbhid.h"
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

// Runs on a thread of the system's own, so it may wait.
BOOL WINAPI on_console_stop(DWORD event) {
  if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT && event != CTRL_CLOSE_EVENT) return FALSE;
  msg::request_stop();
  communication::wait_until_released(RELEASE_WAIT);
  end_process(128 + (event == CTRL_C_EVENT ? 2 : 15));
}

}  // namespace

void save_console_state() {}

void end_on_stop_signals() { SetConsoleCtrlHandler(on_console_stop, TRUE); }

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
