#pragma once
// One link to one unit: everything a programming pass works with. The
// operations of msg and commands take the link as their first argument and
// keep no state of their own, so a process can serve several units at once,
// one link each.
//
// Threading: one link is used by one thread at a time (the pass's or the
// console's); it takes no locks. Different links may be used on different
// threads at once. The hooks run on the thread that uses the link.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "bootloader/cmd.h"
#include "bootloader/hooks.h"
#include "bootloader/pass_result.h"
#include "communication/port.h"
#include "protocol/bootloader.h"
#include "util/clock.h"
#include "util/stop_token.h"
#include "util/trace.h"

namespace msg {

class Link {
 public:
  // A link of its own stop, which nobody else asks for.
  Link() = default;
  // A link that ends its operations when `stop` is asked for; its clock's
  // waits end then too.
  explicit Link(util::StopToken stop) : stop(stop), clock(util::steady_clock(std::move(stop))) {}
  // Two links on one port would interleave their exchanges.
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;

  // The port the link talks through, opened and claimed by whoever hands
  // it over (msg::claim_port); empty until then. A port that lost its device,
  // or a write, says so itself (isconnected).
  std::shared_ptr<communication::Port> comport;
  // The USB serial number of the converter the link talks through; empty
  // when it reports none or the link is not on USB.
  std::string converter_serial() const { return comport ? comport->serial_number() : std::string(); }
  // UART speed of the unit's running application, used to ask it to restart
  // into the bootloader.
  int application_baudrate = protocol::APPLICATION_BAUDRATE;
  int bootloader_baudrate = protocol::BOOTLOADER_BAUDRATE;
  // The information record of the last bootloader entry: whatever the last
  // information read gave (none for no record or a refused version).
  std::optional<protocol::BootloaderInfo> bootloader_info;
  // The program's stop (a stop signal, the key q, the window closed): once
  // it is asked for, every operation of the link ends as if its device were
  // gone, so that each pass gives its converter back on the way out.
  util::StopToken stop;
  // Every time limit and pause of the link's operations is measured by it.
  // Its waits end at once on its own stop, which is the link's unless a
  // caller puts in a clock made with another.
  std::shared_ptr<util::Clock> clock = util::steady_clock(stop);
  // Every trace line of the link's operations goes here.
  ::trace::Tracer trace;
  // Whoever watches the link's passes subscribes here (bootloader/hooks.h
  // says what comes in which order).
  commands::PassEvents events;
  // What the last pass did to the flash.
  commands::PassSummary pass;
  // Empty: what the unit prints during a marker wait is echoed to the trace.
  // The log console sets it during its keys r and s, so that this output
  // is assembled into lines and logged like the rest.
  std::function<void(std::string_view)> on_unit_text;
};

}  // namespace msg
