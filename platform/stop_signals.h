#pragma once
// A stop asked for from outside the program: SIGINT, SIGTERM and SIGHUP on
// POSIX systems; Ctrl-C, Ctrl-Break and closing the console on Windows. A
// second signal ends the program at once, with the terminal put back.
//
// Threading: call once, on the main thread, before any other thread starts
// (on POSIX the signals are blocked then, so that every later thread
// inherits the mask). `stop` runs once, on a thread of its own, never inside
// a signal handler, so it may take locks and wait.

#include <functional>

namespace platform {

// `stop` gets the exit status that tells what stopped the program: 128 plus
// the signal's number (130 for SIGINT, 143 for SIGTERM, 129 for SIGHUP and
// for the close of the console window).
void on_stop_signal(std::function<void(int status)> stop);

}  // namespace platform
