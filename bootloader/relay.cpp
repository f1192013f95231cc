#include "bootloader/relay.h"

#include <string>

#include "util/trace.h"

namespace msg {

const std::vector<std::string_view> MODEM_PROBE = {
    "AT+CGMM",  "AT+CGSN",     "AT+CGMR",       "AT#SWPKGV", "AT#SWOPTIONS", "AT+CFUN?", "AT#WS46?", "AT+WS46?",
    "AT#BND?",  "AT#FWSWITCH=?", "AT#FWSWITCH?", "AT#ICO?",   "at+cgmm",      "at+cgmr",  "at+cgsn",  "at+creg?",
    "at+cops?", "at#servinfo", "at#rfsts",      "at#ss=1",   "at#si=1",      "at+csq",   "at+cesq",
};

int second_code(platform::ConsoleKeys& keys) { return keys.kbhit() ? keys.getch() : -1; }

namespace {

// The relay's screen: text as it comes, with the time stamp ahead of each
// line that has something on it when the hooks give one (after the carriage
// returns that lead it).
class RelayScreen {
 public:
  explicit RelayScreen(const RelayHooks& hooks) : hooks_(hooks) {}

  void write(std::string_view text) {
    if (!hooks_.stamp) {
      trace::write(text);
      return;
    }
    std::string out;
    for (char c : text) {
      // A line of nothing but its end gets no stamp.
      if (line_start_ && c != '\n' && c != '\r') {
        out += hooks_.stamp();
        out += ' ';
        line_start_ = false;
      }
      out += c;
      if (c == '\n') line_start_ = true;
    }
    trace::write(out);
  }
  void line(std::string_view text) {
    write(text);
    write("\n");
  }

 private:
  const RelayHooks& hooks_;
  bool line_start_ = true;
};

void received(const RelayHooks& hooks, std::string_view text) {
  if (hooks.received && !text.empty()) hooks.received(text);
}

void sent(const RelayHooks& hooks, std::string_view text) {
  if (hooks.sent) hooks.sent(text);
}

// Each command waits out its 0.6 s unless 200 characters come first; a
// longer answer stays in the port and heads the next one.
bool modem_probe(communication::Port& port, const util::StopToken& stop, const RelayHooks& hooks,
                 RelayScreen& screen) {
  for (auto command : MODEM_PROBE) {
    screen.line(command);
    port.write(std::string(command) + "\r");
    sent(hooks, command);
    const std::string answer = port.read(200, 0.6);
    received(hooks, answer);
    screen.line(answer);
    if (stop.requested()) {
      port.write("^^^");
      return false;
    }
  }
  return true;
}

}  // namespace

bool relay_uarts(communication::Port& port, platform::ConsoleKeys& keys, const util::StopToken& stop,
                 const RelayHooks& hooks) {
  RelayScreen screen(hooks);
  screen.line("\nF5 - send some test AT commands\n");
  // What the developer types, told as one line at each Enter.
  std::string typed;
  // Ctrl-C ends the relay in the unit first, as F4 does: a unit left
  // relaying would take the next program's bytes for its modem.
  auto stopped = [&] {
    if (!stop.requested()) return false;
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
          if (!typed.empty()) sent(hooks, typed);
          port.write("^^^");
          return true;
        }
        if (key == FUNCTION_KEY && code == KEY_F5 && !modem_probe(port, stop, hooks, screen)) return false;
      } else if (key > 0 && key <= 255) {
        std::string text(1, static_cast<char>(key));
        port.write(text);
        if (key == '\r') {
          text += '\n';
          if (!typed.empty()) sent(hooks, typed);
          typed.clear();
        } else {
          typed += printable(static_cast<char>(key));
        }
        screen.write(text);
      }
    }
    std::string c = port.read(1, 0.2);
    if (!c.empty()) {
      received(hooks, c);
      screen.write(std::string(1, printable(c[0])));
    }
  }
}

}  // namespace msg
