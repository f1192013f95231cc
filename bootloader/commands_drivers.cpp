// The programming drivers: program_unit runs a whole pass from waiting for
// the converter to closing the port; read_eeprom dumps the unit's EEPROM.

#include "bootloader/commands.h"
#include "bootloader/msg.h"

#include <fmt/format.h>

namespace commands {
namespace {

constexpr std::uint32_t EEPROM_SIZE = 512;
constexpr const char* EEPROM_FILE = "eeprom.txt";

void post(cmd::Queue* queue, std::string_view event) {
  if (queue) queue->put(std::string(event));
}

// Closes the port when a pass ends by an error raised through it (a
// malformed HEX file), so the converter is not left claimed behind it.
class CloseOnUnwind {
 public:
  explicit CloseOnUnwind(Link& link) : link_(link) {}
  ~CloseOnUnwind() {
    if (armed_) msg::close(link_);
  }
  void disarm() { armed_ = false; }

 private:
  Link& link_;
  bool armed_ = true;
};

}  // namespace

const char* phase_name(Phase phase) {
  switch (phase) {
    case Phase::waiting_for_unit: return "waiting for the unit";
    case Phase::connected: return "converter claimed";
    case Phase::entering_bootloader: return "entering the bootloader";
    case Phase::erasing: return "erasing";
    case Phase::writing: return "writing";
    case Phase::verifying: return "verifying";
    case Phase::starting: return "starting the application";
  }
  return "?";
}

void report_phase(Link& link, Phase phase) {
  if (link.on_phase) link.on_phase(phase);
}

void report_progress(Link& link, std::size_t done, std::size_t total) {
  if (link.on_progress) link.on_progress(done, total);
}

bool fail(Link& link, std::string reason) {
  link.failure = std::move(reason);
  return false;
}

bool program_unit(Link& link, const Source& filename, const ProgramOptions& options) {
  if (options.app_baudrate) link.application_baudrate = *options.app_baudrate;
  if (options.boot_baudrate) {
    link.bootloader_baudrate = *options.boot_baudrate;
    link.trace.print("Baud rate: {}/{}", link.application_baudrate, link.bootloader_baudrate);
  }

  link.failure.clear();
  report_phase(link, Phase::waiting_for_unit);
  // Given up while waiting (the developer's key q): nothing was claimed.
  if (!msg::init(link, options.usb)) return fail(link, "no converter was taken");
  CloseOnUnwind guard(link);
  report_phase(link, Phase::connected);
  post(options.queue, cmd::USBCONNECT);

  bool result = true;
  for (;;) {
    if (options.logapplication) {
      if (!link.console_phase) {
        // Without the log console development mode is a single pass.
        link.trace.line("program_unit: the log console is not available; programming once.");
      } else if (!link.console_phase(link, filename, options)) {
        result = fail(link, "the console ended");
        break;
      }
    }
    if (!flash_program(link, filename, options.queue)) {
      if (link.failure.empty()) link.failure = "the pass failed";
      result = false;
      break;
    }
    msg::release(link);
    if (!options.logapplication || !link.console_phase) break;
  }

  // A converter lost on the way is why everything after it failed; a stop
  // asked for from outside, why everything failed.
  if (!result && !msg::is_connected(link)) link.failure = "the converter was disconnected";
  if (!result && msg::stop_requested()) link.failure = "stopped";
  if (options.queue && !msg::is_connected(link)) {
    link.trace.line("program_unit: Error! USB disconnect.");
    post(options.queue, cmd::USBDISCONNECT);
  }
  guard.disarm();
  msg::close(link);
  return result;
}

bool read_eeprom(Link& link, cmd::Queue* queue) {
  link.failure.clear();
  report_phase(link, Phase::waiting_for_unit);
  if (!msg::init(link, true)) return fail(link, msg::stop_requested() ? "stopped" : "no converter was taken");
  // Every way out from here gives the converter back.
  CloseOnUnwind guard(link);
  report_phase(link, Phase::connected);
  post(queue, cmd::USBCONNECT);
  report_phase(link, Phase::entering_bootloader);
  bool ok = connect_bootloader(link);
  if (!ok) {
    fail(link, link.bootloader_info && link.bootloader_info->error ? "the bootloader's version is not supported"
                                                                   : "the bootloader could not be entered");
  } else {
    auto dump = cmd_read_eeprom(link, 0, EEPROM_SIZE);
    if (!dump) {
      ok = fail(link, "the EEPROM read got no reply");
    } else if (!write_text_file(EEPROM_FILE, eeprom_dump_text(*dump, EEPROM_SIZE))) {
      link.trace.print("cmd_read_eeprom: Error! Could not write {}", EEPROM_FILE);
      ok = fail(link, fmt::format("could not write {}", EEPROM_FILE));
    }
    cmd_run_application(link);
  }
  if (!ok && !msg::is_connected(link)) link.failure = "the converter was disconnected";
  if (!ok && msg::stop_requested()) link.failure = "stopped";
  guard.disarm();
  msg::release(link);
  msg::close(link);
  return ok;
}

}  // namespace commands
