#include "platform/stop_signals.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <thread>

#include "platform/terminal.h"

namespace platform {

void on_stop_signal(std::function<void(int status)> stop) {
  sigset_t stops;
  sigemptyset(&stops);
  sigaddset(&stops, SIGINT);
  sigaddset(&stops, SIGTERM);
  // The terminal window closed, or the session ended.
  sigaddset(&stops, SIGHUP);
  // No handler: the signals wait, blocked in every thread, until the thread
  // below takes them.
  pthread_sigmask(SIG_BLOCK, &stops, nullptr);
  std::thread([stops, stop = std::move(stop)] {
    int sig = 0;
    while (sigwait(&stops, &sig) != 0) {
    }
    // The program ends on its own way out, which gives the converter back;
    // `stop` may wait for that, so it runs apart from this thread.
    std::thread([stop, sig] { stop(128 + sig); }).detach();
    // A second signal: the shell of a closed terminal, or a user who does
    // not want to wait. End the program now, with the terminal put back and
    // whatever must not be left behind (a claimed converter) done first.
    while (sigwait(&stops, &sig) != 0) {
    }
    run_forced_end_actions();
    restore_terminal();
    _exit(128 + sig);
  }).detach();
}

}  // namespace platform
