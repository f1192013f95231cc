// Ending the process and replacing its output streams on POSIX systems.

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <thread>

#include "bootloader/msg.h"
#include "communication/usbhid.h"
#include "upgrade/velmor_upgrade.h"

namespace velmor_upgrade {
namespace {

termios saved_termios;
bool have_termios = false;

void replace_stream(std::FILE* stream, int fd, const std::filesystem::path& path) {
  int file = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (file < 0) return;  // the stream stays as it was
  std::fflush(stream);
  ::dup2(file, fd);
  ::close(file);
}

}  // namespace

void save_console_state() {
  have_termios = isatty(STDIN_FILENO) && tcgetattr(STDIN_FILENO, &saved_termios) == 0;
}

void end_process(int status) {
  std::fflush(nullptr);
  // The link layer reads console keys without echo while it waits for a
  // converter; the user's terminal gets its settings back.
  if (have_termios) tcsetattr(STDIN_FILENO, TCSANOW, &saved_termios);
  // No destructors of program-wide objects: a worker blocked in a pass may
  // still be using them.
  std::_Exit(status);
}

void end_on_stop_signals() {
  sigset_t stop_set;
  sigemptyset(&stop_set);
  sigaddset(&stop_set, SIGINT);
  sigaddset(&stop_set, SIGTERM);
  // Blocked here, before Qt and the worker start, so every thread inherits
  // it and the signals reach only the thread below: no handler runs in the
  // middle of a pass.
  pthread_sigmask(SIG_BLOCK, &stop_set, nullptr);
  std::thread([stop_set] {
    int sig = 0;
    while (sigwait(&stop_set, &sig) != 0) {
    }
    msg::request_stop();
    communication::wait_until_released(RELEASE_WAIT);
    end_process(128 + sig);
  }).detach();
}

void redirect_output(const std::filesystem::path& out, const std::filesystem::path& err) {
  replace_stream(stdout, STDOUT_FILENO, out);
  replace_stream(stderr, STDERR_FILENO, err);
}

}  // namespace velmor_upgrade
