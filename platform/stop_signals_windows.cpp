#include "platform/stop_signals.h"

#include <windows.h>

#include <utility>

namespace platform {
namespace {

std::function<void(int)>& stop_action() {
  static std::function<void(int)> action;
  return action;
}

// How long the console window's close waits for the program to give the
// converter back; the system ends the program about 5 s after the close.
constexpr DWORD CLOSE_GRACE_MS = 4500;
// The end of that grace left for what must be done even then.
constexpr DWORD FORCED_END_MS = 300;

// Runs on a thread the system starts for it, so it may wait.
BOOL WINAPI on_console_event(DWORD event) {
  if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT && event != CTRL_CLOSE_EVENT) return FALSE;
  // The close of the window counts as the hang-up it is elsewhere.
  stop_action()(event == CTRL_C_EVENT ? 130 : event == CTRL_CLOSE_EVENT ? 129 : 143);
  // After a close the system ends the program as soon as this returns: wait
  // here while the program winds down (its exit ends this wait early).
  if (event == CTRL_CLOSE_EVENT) {
    Sleep(CLOSE_GRACE_MS - FORCED_END_MS);
    run_forced_end_actions();
  }
  return TRUE;
}

}  // namespace

void on_stop_signal(std::function<void(int status)> stop) {
  stop_action() = std::move(stop);
  SetConsoleCtrlHandler(on_console_event, TRUE);
}

}  // namespace platform
