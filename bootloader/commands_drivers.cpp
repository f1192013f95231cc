// The programming drivers: program_unit runs a whole pass from waiting for
// the converter to closing the port; read_eeprom dumps the unit's EEPROM.

#include "bootloader/commands.h"
#include "bootloader/msg.h"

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
  if (!msg::init(link, options.usb))
    return fail(link, link.open_error.empty() ? "no converter was taken" : link.open_error);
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

  // A converter lost on the way is why everything after it failed.
  if (!result && !msg::is_connected(link)) link.failure = "the converter was disconnected";
  if (options.queue && !msg::is_connected(link)) {
    link.trace.line("program_unit: Error! USB disconnect.");
    post(options.queue, cmd::USBDISCONNECT);
  }
  guard.disarm();
  msg::close(link);
  return result;
}

std::optional<bool> read_eeprom(Link& link, cmd::Queue* queue, bool usb) {
  report_phase(link, Phase::waiting_for_unit);
  if (!msg::init(link, usb)) return false;
  report_phase(link, Phase::connected);
  post(queue, cmd::USBCONNECT);
  report_phase(link, Phase::entering_bootloader);
  if (!connect_bootloader(link)) return false;
  cmd_read_eeprom(link, 0, EEPROM_SIZE, std::string(EEPROM_FILE));
  cmd_run_application(link);
  msg::release(link);
  msg::close(link);
  return std::nullopt;
}

}  // namespace commands
