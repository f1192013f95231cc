/*
 * Gets a port along two paths. A serial port is tried once, and a failure is sorted into a reason
 * at once. A USB converter is claimed in a loop that sleeps between refusals until a claim
 * succeeds, a stop or give_up ends it, or the options allow just one try. Both paths yield the
 * same shared Port type, which open stores in the link.
 */
#include "bootloader/claim.h"

#include "bootloader/link.h"
#include "bootloader/msg.h"
#include "communication/hid_access.h"
#include "communication/open_port.h"
#include "communication/usbhid.h"

namespace msg {
namespace {

// The pause between claim attempts; it also delays the answer to a stop request that comes during
// it.
constexpr double CONNECT_RETRY = 0.1;

// Why a converter that was tried once could not be claimed.
commands::Failure unclaimed(const ClaimOptions& options, const communication::Hid& hid) {
  using commands::Reason;
  if (hid.held_elsewhere()) return {Reason::held, "held by another program"};
  // The permission test needs a path, so with an empty port_name a converter this user may not
  // open is reported as not_found.
  if (!options.port_name.empty() && communication::open_denied(options.port_name))
    return {Reason::permission, "this user may not open the converter"};
  return {Reason::not_found, "the converter could not be claimed"};
}

}  // namespace

PortOutcome claim_port(const ClaimOptions& options, const ::trace::Tracer& trace,
                       const std::shared_ptr<util::Clock>& clock, const util::StopToken& stop) {
  load(trace);
  const communication::PortChoice choice{.usb = options.usb, .name = options.port_name};
  if (!options.usb) {
    auto opened = communication::open_port(choice, trace, clock);
    if (!opened.port) {
      const auto why = opened.held     ? commands::Reason::held
                       : opened.denied ? commands::Reason::permission
                                       : commands::Reason::not_found;
      return commands::Failure{why, "I/O Error: " + opened.error};
    }
    // The move is explicit because a member of a local is not moved implicitly on return.
    return std::move(opened.port);
  }
  trace.line("Setting up USB device...");
  auto opened = communication::open_port(choice, trace, clock);
  if (!opened.notice.empty() && options.notice) options.notice(opened.notice);
  auto hid = std::move(opened.converter);
  WaitNotice notice(options, trace, *clock);
  bool waiting_said = false;
  while (!communication::claim(*hid, choice)) {
    // Looked at after a refused claim, so a claim that succeeds is kept even when a stop was
    // already requested.
    if (stop.requested()) return commands::Failure{commands::Reason::stopped, "stopped"};
    // A single try leaves here, before any waiting text is said.
    if (!options.wait_for_converter) return unclaimed(options, *hid);
    if (!waiting_said) {
      // Whatever else is said while waiting, the way out is said first.
      waiting_said = true;
      const std::string text = "Waiting for a converter (q quits).";
      trace.line(text);
      if (options.notice) options.notice(text);
    }
    notice.check(*hid);
    clock->sleep(CONNECT_RETRY);
    if (options.give_up && options.give_up())
      return commands::Failure{commands::Reason::stopped, "given up while waiting for a converter"};
  }
  return std::shared_ptr<communication::Port>(std::move(hid));
}

commands::Outcome<> open(Link& link, const ClaimOptions& options) {
  auto port = claim_port(options, link.trace, link.clock, link.stop);
  if (!port) return port.failure();
  // A failed claim returns earlier and leaves the link's comport as it was.
  link.comport = std::move(*port);
  return commands::done();
}

}  // namespace msg
