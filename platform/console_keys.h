#pragma once
// Console keyboard polling: is a key waiting, and read one without echo.
// Function keys arrive as the code 0 followed by the key's code (F1 59 ...
// F4 62, F5 63), as on the consoles this tool was first written for.
//
// Threading: one reader at a time polls and reads one ConsoleKeys (the
// thread of the pass that waits for a converter, or the console's); the
// ScriptedKeys of tests may be pressed from another thread meanwhile.
// console_keys may be called from any thread; set_console_keys only while
// no thread reads keys (a program at start, a test before its passes), since
// it lets go of the facility that console_keys handed out.

#include <deque>
#include <memory>
#include <mutex>

namespace platform {

class ConsoleKeys {
 public:
  virtual ~ConsoleKeys() = default;
  virtual bool kbhit() = 0;
  virtual int getch() = 0;
};

// Stand-in where the platform offers no console keys: never a key, and a
// blank when asked for one anyway.
class Msvcrt : public ConsoleKeys {
 public:
  Msvcrt();
  bool kbhit() override { return false; }
  int getch() override { return ' '; }
};

// Keys given in advance, for tests and scripted runs.
class ScriptedKeys : public ConsoleKeys {
 public:
  void press(int code);
  void press_text(std::string_view text);
  bool kbhit() override;
  int getch() override;

 private:
  std::mutex mutex_;
  std::deque<int> keys_;
};

// The platform's facility (made on first use), or one installed by a test.
ConsoleKeys& console_keys();
void set_console_keys(std::shared_ptr<ConsoleKeys> keys);

// Made by the platform's own file; nullptr when the platform has none.
std::shared_ptr<ConsoleKeys> make_platform_console_keys();

}  // namespace platform
