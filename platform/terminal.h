#pragma once
// The terminal's settings, saved once and put back once: the console keys
// change them (key-by-key reading without echo), and every way the program
// ends gives them back: its normal exit, end_process and the forced end of
// a second stop signal. Windows' conio changes nothing, so there both do
// nothing.
//
// Threading: save_terminal on one thread at a time, before the settings are
// changed (the program's main thread at start, or the console keys' first
// use); restore_terminal from any thread, also at the very end of the process.

namespace platform {

// Saves the settings of the terminal `fd` unless some are saved already;
// nothing when `fd` is no terminal. True when settings are saved now.
bool save_terminal(int fd);

// Puts the saved settings back; safe to call more than once and when
// nothing was saved or changed.
void restore_terminal();

}  // namespace platform
