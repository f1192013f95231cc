#pragma once
// The relay between the unit's two UARTs, entered from the log console after
// "^)" went to the unit: keys go to the unit (and on to its modem), the
// unit's output comes to the console. F5 sends the modem probe and prints
// each answer; F4 sends "^^^", which ends the relay in the unit.
//
// Threading: runs on the calling thread alone (the log console's), as the
// only user of the port and keys it is given while it runs.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "communication/port.h"
#include "platform/console_keys.h"
#include "util/stop_token.h"

namespace msg {

// The modem probe of key F5, in the order it is sent.
extern const std::vector<std::string_view> MODEM_PROBE;

// What the caller makes of the relay's traffic besides what the relay shows.
struct RelayHooks {
  // Text as it came from the unit (the modem's answers and echo, the
  // probe's replies), in order; empty: not passed on.
  std::function<void(std::string_view text)> received{};
  // What went to the unit: each probe command, and each line typed up to Enter.
  std::function<void(std::string_view text)> sent{};
  // The time stamp that starts each shown line; empty: lines are shown unstamped.
  std::function<std::string()> stamp{};
};

// Returns true after F4; false as soon as `stop` (looked at between reads
// and between probe commands) is asked for: Ctrl-C was pressed.
bool relay_uarts(communication::Port& port, platform::ConsoleKeys& keys, const util::StopToken& stop,
                 const RelayHooks& hooks = {});

// The console shows characters outside codes 9-13 and 32-126 as ".".
inline char printable(char c) {
  auto u = static_cast<unsigned char>(c);
  return (u >= 9 && u <= 13) || (u >= 32 && u <= 126) ? c : '.';
}

// Lead codes of two-code keys: function keys, and cursor keys on consoles
// that send 224 first.
inline constexpr int FUNCTION_KEY = 0;
inline constexpr int CURSOR_KEY = 224;
inline constexpr int KEY_F1 = 59, KEY_F2 = 60, KEY_F4 = 62, KEY_F5 = 63;

// The second code of a two-code key, or -1 when none is waiting (a lone NUL
// from Ctrl-@, say), so that such a key never blocks the console.
int second_code(platform::ConsoleKeys& keys);

}  // namespace msg
