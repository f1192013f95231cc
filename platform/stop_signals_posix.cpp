#include "platform/stop_signals.h"

#include <pthread.h>
#include <signal.h>

#include <thread>

namespace platform {

void on_stop_signal(std::function<void(int status)> stop) {
  sigset_t stops;
  sigemptyset(&stops);
  sigaddset(&stops, SIGINT);
  sigaddset(&stops, SIGTERM);
  // No handler: the signals wait, blocked in every thread, until the thread
  // below takes them.
  pthread_sigmask(SIG_BLOCK, &stops, nullptr);
  std::thread([stops, stop = std::move(stop)] {
    int sig = 0;
    while (sigwait(&stops, &sig) != 0) {
    }
    stop(128 + sig);
  }).detach();
}

}  // namespace platform
