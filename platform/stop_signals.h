#pragma once
// A stop asked for from outside the program: SIGINT, SIGTERM and SIGHUP on
// POSIX systems; Ctrl-C, Ctrl-Break and closing the console on Windows. A
// second signal ends the program at once, with the terminal put back and
// the actions given to at_forced_end done first (a converter's claim given
// back). A closed terminal brings two: its shell passes the hang-up on, and
// the system sends one more as the shell ends.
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

// What must be done even when the program is ended at once: `action` runs
// then, after those added before it, on the thread that ends the program
// (the second stop signal's; on Windows, a closed console window's once its
// grace is nearly over). It must be quick. Safe from any thread.
void at_forced_end(std::function<void()> action);
// Runs the actions above; for the two places that end the program at once.
void run_forced_end_actions();

}  // namespace platform
