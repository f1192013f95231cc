#pragma once
// A program's stop: made once by the program and handed, by copy, to every
// link, driver and console that must end when it is asked for. Copies share
// one state: a request made through any copy is seen by all of them. The
// waits of a Clock made with a token end at once when that token is asked
// to stop, and none waits again (see util/clock.h); a token nobody requests
// stops nothing.
//
// Why it stopped: a signal (its number: SIGINT for Ctrl-C, SIGTERM, SIGHUP
// and the close of the console window), or a key (q). Only the first
// request's reason is kept.
//
// Threading: every member may be called from any thread at once, but not
// from a signal handler (the stop signals are taken on a thread of their own).

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

namespace util {

struct StopReason {
  int signal = 0;  // the signal's number; 0: none
  int key = 0;     // the key's code; 0: none

  static StopReason of_signal(int number) { return {number, 0}; }
  static StopReason of_key(int code) { return {0, code}; }
  bool operator==(const StopReason&) const = default;
};

class StopToken {
 public:
  // A new stop, not asked for, shared by the copies of this token.
  StopToken();

  // Asks for the stop: every wait of the clocks made with this token ends
  // now. Later requests change nothing.
  void request(StopReason why = {}) const;
  bool requested() const noexcept;
  // The reason of the first request; all zero before one or when it named none.
  StopReason reason() const noexcept;

  // The waits of a clock made with this token. A pause that ends early on
  // the stop (false when the stop cut it short or came before it).
  bool sleep(double seconds) const;
  // Waits on `cv` (with `lock` held) until `done`, for `seconds` or until the
  // stop; true when `done`. The lock is let go for a moment on the way in
  // and out, as on a spurious wake-up.
  bool wait(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, double seconds,
            const std::function<bool()>& done) const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace util
