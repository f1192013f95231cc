// The programming drivers: program_unit runs a whole pass from waiting for
// the converter to closing the port; read_eeprom dumps the unit's EEPROM.

#include "bootloader/commands.h"
#include "bootloader/msg.h"
#include "util/trace.h"

namespace commands {

int APPLICATION_BAUDRATE = 4800;
int BOOTLOADER_BAUDRATE = 250000;

PhaseHook on_phase;
ConsolePhase console_phase;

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
  ~CloseOnUnwind() {
    if (armed_) msg::close();
  }
  void disarm() { armed_ = false; }

 private:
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

void report_phase(Phase phase) {
  if (on_phase) on_phase(phase);
}

void reset_module_state() {
  APPLICATION_BAUDRATE = 4800;
  BOOTLOADER_BAUDRATE = 250000;
  bootloader_info.reset();
  on_phase = nullptr;
  console_phase = nullptr;
}

bool program_unit(const Source& filename, const ProgramOptions& options) {
  if (options.app_baudrate) APPLICATION_BAUDRATE = *options.app_baudrate;
  if (options.boot_baudrate) {
    BOOTLOADER_BAUDRATE = *options.boot_baudrate;
    trace::print("Baud rate: {}/{}", APPLICATION_BAUDRATE, BOOTLOADER_BAUDRATE);
  }

  report_phase(Phase::waiting_for_unit);
  msg::init(options.usb);
  CloseOnUnwind guard;
  report_phase(Phase::connected);
  post(options.queue, cmd::USBCONNECT);

  bool result = true;
  for (;;) {
    if (options.logapplication) {
      if (!console_phase) {
        // Without the log console development mode is a single pass.
        trace::line("program_unit: the log console is not available; programming once.");
      } else if (!console_phase(filename, options)) {
        result = false;
        break;
      }
    }
    if (!flash_program(filename, options.queue)) {
      result = false;
      break;
    }
    msg::release();
    if (!options.logapplication || !console_phase) break;
  }

  if (options.queue && !msg::is_connected()) {
    trace::line("program_unit: Error! USB disconnect.");
    post(options.queue, cmd::USBDISCONNECT);
  }
  guard.disarm();
  msg::close();
  return result;
}

std::optional<bool> read_eeprom(cmd::Queue* queue) {
  report_phase(Phase::waiting_for_unit);
  msg::init(true);
  report_phase(Phase::connected);
  post(queue, cmd::USBCONNECT);
  report_phase(Phase::entering_bootloader);
  if (!connect_bootloader()) return false;
  cmd_read_eeprom(0, EEPROM_SIZE, std::string(EEPROM_FILE));
  cmd_run_application();
  msg::release();
  msg::close();
  return std::nullopt;
}

}  // namespace commands
