#pragma once
// The programming drivers: one call programs a unit from waiting for its
// converter to closing the port; another dumps the EEPROM. Both work on the
// link they are given and leave it closed. Each step below them hands back a
// commands::Outcome (bootloader/outcome.h); the drivers turn the first
// failure into the pass's PassResult.
//
// Threading: every call runs on the calling thread and touches only the link
// and the options it is given; the link's hooks run on that thread too.
// Several units can be programmed at once, one thread each, each with a link
// and a ProgramOptions of its own (copies of one ProgramOptions share their
// known_flash, so each thread makes its own). The upgrade-event queue
// (options.queue) may be shared: it takes events from any thread.
// Development mode (logapplication) and the console phase read the process's
// console keys and write to its terminal: one of them per process at a time.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "bootloader/claim.h"
#include "bootloader/cmd.h"
#include "bootloader/hooks.h"
#include "bootloader/pass_result.h"
#include "bootloader/watched_file.h"
#include "image/image.h"
#include "protocol/bootloader.h"

namespace msg {
class Link;
enum class ConsoleResult;
}

namespace commands {

inline constexpr int BL_WRITE_SIZE = 1024;

// What a unit's flash holds after a pass that verified it there: the image
// it laid, and the unit and converter it found. Only a hint for the next
// fast pass on the same unit (which chunks to rewrite unread, which to
// confirm by the unit's CRC of them): nothing is taken as written on its word.
struct KnownFlash {
  std::vector<std::uint8_t> memory;  // the laid image, by address
  std::uint32_t last = 0;            // [0x600, last) read back equal to it
  protocol::BootloaderInfo unit;     // the information record of the pass's entry
  std::string converter;             // the converter's serial number; empty when it has none
  bool crc_answered = true;          // false: the unit left a CRC request unanswered or refused it
};

// Development mode's state from one pass or console round to the next.
struct DevelopmentState {
  // The HEX file's content taken for the pass that comes next or runs now.
  // A pass on that file programs from it, never from the file as it may be
  // by now; emptied when the pass ends.
  std::optional<msg::FileSnapshot> hex_snapshot;
  // The version of the HEX file the last pass was made from, or the last one
  // read and refused. The console's watch starts from it, so that a save
  // made meanwhile is a change.
  std::optional<msg::WatchStart> hex_taken;
  // True from the moment a pass has started the application until the
  // console starts: what then waits in the port is the application's
  // start-up output, which the console keeps.
  bool application_just_started = false;
  // Set by the console as a pass begins: it saw the application print a
  // whole line moments ago, with no unplug since, so the pass's entry may
  // begin by asking the application to restart.
  bool application_running = false;
};

struct ProgramOptions {
  bool logapplication = false;          // development mode (log console between passes)
  cmd::Queue* queue = nullptr;          // upgrade events go here; none posted without it
  bool usb = true;                      // false: the FTDI serial port
  // The converter by its path in the HID access, or the serial device; empty:
  // the first free converter, or the first FTDI adapter.
  std::string port_name;
  // USB: false tries the converter once instead of waiting until it can be claimed.
  bool wait_for_converter = true;
  // Told while the pass waits for a converter why it cannot go on (msg::ClaimOptions).
  std::function<void(cmd::WaitReason)> on_wait_reason;
  // Opens and claims the pass's port, the first time and again after an
  // unplug in development mode, with the claim the options above describe
  // (the key q gives up its wait; its notices go to the link's). Empty:
  // msg::claim_port on the link's trace, clock and stop. A program wraps it
  // to learn how each opening went.
  std::function<msg::PortOutcome(msg::Link&, const msg::ClaimOptions&)> open;
  std::optional<int> app_baudrate;      // becomes the link's application_baudrate
  std::optional<int> boot_baudrate;     // becomes the link's bootloader_baudrate
  std::vector<std::string> log_to_file; // development mode: lines for the signal-info log
  bool timestamps = false;              // development mode: shown lines start with their time stamp
  bool colour = false;                  // development mode: the tool's own lines in colour
  // Write only the chunks whose flash differs from the image, falling back
  // to a whole pass when that does not end in a verified unit.
  bool fast = false;
  // Development mode: what the unit's flash holds after the last verified
  // pass, shared by the copies of these options. program_unit keeps it from
  // one pass to the next and forgets it whenever the unit may have changed
  // behind it (an unplug, a failed pass); callers leave it alone.
  std::shared_ptr<std::optional<KnownFlash>> known_flash = std::make_shared<std::optional<KnownFlash>>();
  // Development mode: a failed pass ends it unless this is set; then the
  // console goes on and the next change of the file or Esc programs again.
  bool keep_going = false;
  // Development mode: the console phase between passes; empty: console_phase
  // below.
  ConsolePhase console_phase;
  // Development mode: its state between passes and console rounds, shared
  // by the copies of these options. program_unit, console_round and
  // console_phase keep it; callers leave it alone.
  std::shared_ptr<DevelopmentState> development = std::make_shared<DevelopmentState>();
};

// One round of the log console in development mode: gives the converter
// back, runs the console on the link's port (watching `watched` when given)
// and then, on the USB path, closes the port and waits for a converter
// again, whatever the console returned; the serial port stays open. q and
// Ctrl-C end the round with the port closed (q after giving the converter
// back and a 1 s pause, Ctrl-C with "Ctrl-C" printed); q or Ctrl-C while
// waiting for the converter count as the same. Returns how the console ended.
msg::ConsoleResult console_round(msg::Link& link, const std::optional<std::string>& watched,
                                 const ProgramOptions& options);

// The console phase program_unit runs unless options.console_phase replaces it:
// console rounds until one asks for a pass with a HEX file that reads and,
// as far as the unit is known from its last bootloader entry, fits it. The
// file is taken once its size and time have held still for a moment; a file
// that is malformed or does not fit is reported and the console runs again
// until the next change, so that a half-written or broken build never sends
// the unit into its bootloader. True for a pass; false when the developer
// ended the console or the wait for a converter, and `ended` (when given)
// says how the last console run ended.
bool console_phase(msg::Link& link, const Source& filename, const ProgramOptions& options,
                   msg::ConsoleResult* ended = nullptr);

// A speed given in `options` replaces the link's and stays for every later
// pass on that link. Verified only when the unit's flash was read back equal
// to the image; otherwise the failure says why. A malformed HEX file fails
// the pass with Reason::file. In development mode it returns only when a pass
// failed or the developer ended the console, always with a failure; a
// pass that stops before erasing anything (the image does not fit the unit,
// or the file broke after it was checked) starts the unit's application again
// and goes back to the console instead; with keep_going, so does any failed
// pass. Each pass programs the file's content as it was read once for it.
PassResult program_unit(msg::Link& link, const Source& filename, const ProgramOptions& options = {});

// Dumps 512 EEPROM bytes to "eeprom.txt". Ok when the dump was read and
// the file written; otherwise the failure says why. The port is opened as
// `port` says (usb, port_name, open); its other fields are not used.
PassResult read_eeprom(msg::Link& link, cmd::Queue* queue = nullptr, const ProgramOptions& port = {});

}  // namespace commands
