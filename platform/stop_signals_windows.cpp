#include "platform/stop_signals.h"

#include <windows.h>

#include <utility>

namespace platform {
namespace {

std::function<void(int)>& stop_action() {
  static std::function<void(int)> action;
  return action;
}

// Runs on a thread the system starts for it, so it may wait.
BOOL WINAPI on_console_event(DWORD event) {
  if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT && event != CTRL_CLOSE_EVENT) return FALSE;
  stop_action()(event == CTRL_C_EVENT ? 130 : 143);
  return TRUE;
}

}  // namespace

void on_stop_signal(std::function<void(int status)> stop) {
  stop_action() = std::move(stop);
  SetConsoleCtrlHandler(on_console_event, TRUE);
}

}  // namespace platform
