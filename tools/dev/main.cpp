// velmor-dev: the firmware developers' programming tool.
//   program FILE.hex   one programming pass from a HEX file (exit 0 on success, 1 on failure)
//   eeprom             dumps the unit's EEPROM to eeprom.txt
// Both take --app-baudrate, the speed of the unit's running application used
// to ask it into the bootloader; without it the speed follows the model, as in
// the upgrade window (115,200 baud for model 7051, 4,800 otherwise): the model
// the HEX file is built for, or for eeprom the model of the built-in image.
// Both wait for a converter like the upgrade window does; with
// VELMOR_SIMULATOR=<socket> they talk to velmor-unit-sim instead of hardware.
// The developer trace goes to standard output; one line per stage of the
// pass, and at the end one line that says why a pass failed, go to standard
// error for the person at the terminal. A usage error exits 2; SIGINT or
// SIGTERM gives the converter back and exits 128 + the signal's number.

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>

#include "bootloader/commands.h"
#include "bootloader/drivers.h"
#include "bootloader/link.h"
#include "bootloader/msg.h"
#include "image/image.h"
#include "firmware/prog.h"
#include "image/intelhex.h"
#include "util/version.h"

namespace {

void say(const std::string& text) {
  std::fputs(fmt::format("velmor-dev: {}\n", text).c_str(), stderr);
  std::fflush(stderr);
}

void show_phases(msg::Link& link) {
  link.on_phase = [](commands::Phase phase) {
    say(std::string(commands::phase_name(phase)) + (phase == commands::Phase::connected ? "" : "..."));
  };
}

// SIGINT and SIGTERM are taken by a thread of their own, never by a handler
// in the middle of a pass: it asks the links to stop, the pass then fails
// at its next exchange or wait, gives the converter back and main ends with
// 128 + the signal's number.
std::atomic<int> stop_signal{0};

void take_stop_signals() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  // Blocked before any other thread starts, so that every thread inherits it.
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  std::thread([signals] {
    int sig = 0;
    while (sigwait(&signals, &sig) != 0) {
    }
    stop_signal = sig;
    msg::request_stop();
  }).detach();
}

// One line on standard error for every end: what went wrong, or that it went well.
int finish(const commands::Result& result, const char* success) {
  if (const int sig = stop_signal) {
    say(fmt::format("stopped by {}", sig == SIGINT ? "SIGINT" : "SIGTERM"));
    return 128 + sig;
  }
  say(result ? std::string(success) : "failed: " + result.reason);
  return result ? 0 : 1;
}

int run_program(const std::string& filename, std::optional<int> app_baudrate) {
  // Read the file once before waiting for a unit, so that a missing or
  // malformed file ends the command at once instead of after the entry.
  auto app = intelhex::read_intelhex(filename, image::APP_START, image::APP_END);
  if (!app) {
    say(fmt::format("Error: Could not read {}!", filename));
    return 1;
  }
  const int model = image::model_number(image::convert_dict_to_memory(*app).memory[image::IDENTITY_ADDRESS]);
  commands::ProgramOptions options;
  options.app_baudrate = app_baudrate.value_or(protocol::application_baudrate_for_model(model));
  msg::Link link;
  show_phases(link);
  return finish(commands::program_unit(link, filename, options), "done");
}

int run_eeprom(std::optional<int> app_baudrate) {
  msg::Link link;
  link.application_baudrate = app_baudrate.value_or(protocol::application_baudrate_for_model(prog::hw));
  show_phases(link);
  return finish(commands::read_eeprom(link), "done: eeprom.txt");
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Velmor firmware developers' programming tool"};
  app.set_version_flag("--version", "velmor-dev " VELMOR_VERSION);
  app.require_subcommand(1);

  std::string hexfile;
  std::optional<int> app_baudrate;
  auto* program = app.add_subcommand("program", "Program the connected unit from a HEX file (one pass)");
  program->add_option("FILE", hexfile, "Intel HEX file of the application")->required();
  auto* eeprom = app.add_subcommand("eeprom", "Dump the unit's EEPROM to eeprom.txt");
  for (auto* sub : {program, eeprom})
    sub->add_option("--app-baudrate", app_baudrate, "UART speed of the unit's running application")
        ->check(CLI::PositiveNumber);

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // --help and --version end well; anything else is a usage error.
    const int status = app.exit(e);
    return status == 0 ? 0 : 2;
  }
  take_stop_signals();

  try {
    if (*program) return run_program(hexfile, app_baudrate);
    if (*eeprom) return run_eeprom(app_baudrate);
  } catch (const intelhex::HexError& e) {
    say(fmt::format("{}: {}", hexfile, e.what()));
    return 1;
  }
  return 1;
}
