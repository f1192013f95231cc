#include "bootloader/relay.h"

#include <string>

#include "util/trace.h"

namespace msg {

const std::vector<std::string_view> MODEM_PROBE = {
    "AT+CGMM",  "AT+CGSN",     "AT+CGMR",       "AT#SWPKGV", "AT#SWOPTIONS", "AT+CFUN?", "AT#WS46?", "AT+WS46?",
    "AT#BND?",  "AT#FWSWITCH=?", "AT#FWSWITCH?", "AT#ICO?",   "at+cgmm",      "at+cgmr",  "at+cgsn",  "at+creg?",
    "at+cops?", "at#servinfo", "at#rfsts",      "at#ss=1",   "at#si=1",      "at+csq",   "at+cesq",
};

int second_code(ConsoleKeys& keys) { return keys.kbhit() ? keys.getch() : -1; }

namespace {

// Each command waits out its 0.6 s unless 200 characters come first; a
// longer answer stays in the port and heads the next one.
bool modem_probe(communication::Port& port, const std::function<bool()>& interrupted) {
  for (auto command : MODEM_PROBE) {
    trace::line(command);
    port.write(std::string(command) + "\r");
    trace::line(port.read(200, 0.6));
    if (interrupted()) {
      port.write("^^^");
      return false;
    }
  }
  return true;
}

}  // namespace

bool relay_uarts(communication::Port& port, ConsoleKeys& keys, const std::function<bool()>& interrupted) {
  trace::line("\nF5 - send some test AT commands\n");
  // Ctrl-C ends the relay in the unit first, as F4 does: a unit left
  // relaying would take the next program's bytes for its modem.
  auto stopped = [&] {
    if (!interrupted()) return false;
    port.write("^^^");
    return true;
  };
  for (;;) {
    if (stopped()) return false;
    if (keys.kbhit()) {
      int key = keys.getch();
      if (key == FUNCTION_KEY || key == CURSOR_KEY) {
        int code = second_code(keys);
        if (key == FUNCTION_KEY && code == KEY_F4) {
          port.write("^^^");
          return true;
        }
        if (key == FUNCTION_KEY && code == KEY_F5 && !modem_probe(port, interrupted)) return false;
      } else if (key > 0 && key <= 255) {
        std::string text(1, static_cast<char>(key));
        port.write(text);
        if (key == '\r') text += '\n';
        trace::write(text);
      }
    }
    std::string c = port.read(1, 0.2);
    if (!c.empty()) trace::write(std::string(1, printable(c[0])));
  }
}

}  // namespace msg
