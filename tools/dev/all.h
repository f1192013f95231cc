#pragma once
// velmor-dev program --all: every connected converter at once.
//
// Threading: call run_all from the program's main thread; it starts and
// joins a thread per unit itself.

#include <optional>
#include <string>

#include "util/stop_token.h"

namespace devtool {

// Programs every converter the HID access lists, in parallel, each on its own
// link and thread, with each unit's trace in its own file under velmor-logs/.
// A converter that another program holds is skipped. Prints one line per unit
// and returns the exit status: 0 only when every unit passed.
// `app_baudrate`: as for one pass; without it the speed follows the model.
// `fast`: each unit gets the fast pass, with a whole pass behind it.
int run_all(const std::string& hexfile, std::optional<int> app_baudrate, bool fast, const util::StopToken& stop);

}  // namespace devtool
