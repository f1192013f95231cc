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
#include "bootloader/watched_file.h"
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
  // Empty: nobody is watching the stages.
  commands::PhaseHook on_phase;
  // Empty: nobody is watching the bytes.
  commands::ProgressHook on_progress;
  // Told, once per wait, why a converter that is present cannot be taken
  // (this user may not open it, or another program holds it), and why a
  // pass writes nothing (the unit already holds the image). The trace gets
  // the same line; this is for the person waiting in front of it.
  std::function<void(std::string_view)> on_notice;
  // What the last pass did to the flash.
  commands::PassSummary pass;
  // Empty: nobody is told how each development-mode pass ended.
  commands::PassEndHook on_pass_end;
  // Empty: development mode runs the log console (commands::console_phase).
  commands::ConsolePhase console_phase;
  // Development mode: the HEX file's content taken for the pass that comes
  // next or runs now. A pass on that file programs from it, never from the
  // file as it may be by now; emptied when the pass ends.
  std::optional<msg::FileSnapshot> hex_snapshot;
  // Development mode: the version of the HEX file the last pass was made
  // from, or the last one read and refused. The console's watch starts from
  // it, so that a save made meanwhile is a change.
  std::optional<msg::WatchStart> hex_taken;
  // Empty: what the unit prints during a marker wait is echoed to the trace.
  // The log console sets it during its keys r and s, so that this output
  // is assembled into lines and logged like the rest.
  std::function<void(std::string_view)> on_unit_text;
  // True from the moment development mode has started the application
  // after a pass until the console starts: what then waits in the port is
  // the application's start-up output, which the console keeps.
  bool application_just_started = false;
  // Set by development mode's console as a pass begins: it saw the
  // application print a whole line moments ago, with no unplug since, so
  // the pass's entry may begin by asking the application to restart.
  bool application_running = false;
};

}  // namespace msg
