#pragma once
// The end of the program's own process. (Starting other programs is
// process::run in image/process.h; both live in the same per-platform file.)
//
// save_console_state is called once on the main thread before any other
// thread starts; end_process may then be called from any thread.

namespace platform {

// Remembers the terminal settings that end_process gives back.
void save_console_state();

// Ends the process at once with `status`, after flushing the output streams
// and giving the terminal back its settings. No destructors of program-wide
// objects run: a worker blocked in a pass may still be using them.
[[noreturn]] void end_process(int status);

}  // namespace platform
