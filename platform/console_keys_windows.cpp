// Console keys on the Windows console through conio: it reads key by key
// without echo by itself and leaves the console's settings alone, so there is
// nothing to give back at exit.

#include <conio.h>
#include <windows.h>

#include "platform/conio_keys.h"
#include "platform/terminal.h"
#include "platform/terminal_keys.h"

namespace platform {

std::shared_ptr<ConsoleKeys> make_platform_console_keys() {
  // A program without a console (the window program started from Explorer)
  // has no keys to read: the caller then takes the stand-in.
  DWORD mode = 0;
  HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
  if (input == nullptr || input == INVALID_HANDLE_VALUE || !GetConsoleMode(input, &mode)) return nullptr;
  return std::make_shared<platform::ConioKeys>(platform::ConioSource{
      [] { return _kbhit() != 0; },
      [] { return _getch(); },
  });
}

}  // namespace platform

namespace platform {

// conio leaves the console's settings alone: nothing to save or put back.
bool save_terminal(int) { return false; }
void restore_terminal() {}

}  // namespace platform
