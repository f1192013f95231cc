#pragma once
// Opening the port a link talks through: on USB, claiming a converter, and
// waiting until one can be claimed, with the notices that tell the person
// waiting why it goes on; on the serial path, opening the port at once. The
// program (or the driver it hands its opener to) calls this and gives the
// link the port it gets, ready to use.
//
// Threading: claim_port may be called from any thread, each call for a port
// of its own; its hooks (give_up, on_wait_reason, notice) run on the calling
// thread. Several threads may claim different converters at once.

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "bootloader/cmd.h"
#include "bootloader/outcome.h"
#include "communication/port.h"
#include "util/clock.h"
#include "util/stop_token.h"
#include "util/trace.h"

namespace communication {
class Hid;
}

namespace msg {

class Link;

// Asked between the attempts of a wait for a converter: true ends the wait.
// The caller decides what gives up a wait (the developer's key q, say);
// empty: nothing does but a stop request.
using GiveUp = std::function<bool()>;

struct ClaimOptions {
  // The USB converter; false: a serial port.
  bool usb = true;
  // One converter by the path its HID access lists it under, or a serial
  // device (/dev/ttyUSB0, COM5, a pseudo-terminal). Empty: the first free
  // converter, or the first FTDI adapter.
  std::string port_name{};
  // USB only: false tries once instead of waiting until a converter can be
  // claimed, for a caller that serves the converters it listed.
  bool wait_for_converter = true;
  // Ends the wait for a converter when it returns true.
  GiveUp give_up{};
  // Told, while the claim waits for a converter, why it cannot go on, each
  // time that reason appears, changes or goes away (WaitReason::none). For a
  // window that shows the reason as long as it holds.
  std::function<void(cmd::WaitReason)> on_wait_reason{};
  // Told, once per wait, why a converter that is present cannot be taken
  // (this user may not open it, or another program holds it), and that the
  // wait began. The trace gets the same line; this is for the person
  // waiting in front of it.
  std::function<void(std::string_view)> notice{};
};

using PortOutcome = commands::Outcome<std::shared_ptr<communication::Port>>;

// Opens the port the options name: on USB claims the first free converter
// (or the one port_name names), waiting until one can be claimed unless
// wait_for_converter is false; otherwise opens the serial port (port_name,
// or the first FTDI adapter) on any platform. Fails when give_up or a stop
// request ended the wait (Reason::stopped), or the port could not be opened
// or claimed (why, in the failure); the program decides how to end. Every
// trace line goes to `trace`; the waits are measured by `clock`.
PortOutcome claim_port(const ClaimOptions& options, const ::trace::Tracer& trace,
                       const std::shared_ptr<util::Clock>& clock, const util::StopToken& stop);
// The same with the link's trace, clock and stop; the link gets the port.
commands::Outcome<> open(Link& link, const ClaimOptions& options);

// Says, once per wait, why a converter that is present cannot be taken:
// this user may not open it (with the udev rule that fixes that), or another
// program holds it; and, when the claim keeps being refused, what to do if
// the claim is a stale one. To the trace and the options' notice. It also
// tells on_wait_reason whenever the reason comes, changes or goes, and says
// a warning of the HID access (a simulator socket that is not there) once
// more when the wait drags on. claim_port uses one per wait.
class WaitNotice {
 public:
  WaitNotice(const ClaimOptions& options, const ::trace::Tracer& trace, util::Clock& clock)
      : options_(options), trace_(trace), clock_(clock) {}
  // After a failed claim on `hid`: looks for a reason and says it, once.
  void check(const communication::Hid& hid);

 private:
  void say(const std::string& text);

  const ClaimOptions& options_;
  const ::trace::Tracer& trace_;
  util::Clock& clock_;
  // A claim refused this many times in a row is likely a stale one.
  static constexpr int HELD_REFUSALS_BEFORE_ADVICE = 3;
  bool denied_said_ = false;
  bool held_said_ = false;
  bool advice_said_ = false;
  int held_refusals_ = 0;
  cmd::WaitReason reason_ = cmd::WaitReason::none;
  double started_ = -1;
  bool warning_said_again_ = false;
  // How long a wait goes on before what looks amiss is said once more.
  static constexpr double WARNING_AGAIN = 10.0;
  double next_look_ = 0;
};
// The texts WaitNotice says.
std::string denied_notice(const std::string& path);
std::string held_notice(const std::string& name);
// What to do when no other program holds a converter that stays held.
std::string held_advice();

}  // namespace msg
