// velmor-dev: the firmware developers' programming tool.
//   program FILE.hex   one programming pass from a HEX file (exit 0 on success, 1 on failure);
//                      --fast writes only the chunks that changed
//   eeprom             dumps the unit's EEPROM to eeprom.txt
//   develop, console   the log console (tools/dev/develop.cpp)
// Both take --app-baudrate, the speed of the unit's running application used
// to ask it into the bootloader; without it the speed follows the model, as in
// the upgrade window (115,200 baud for model 7051, 4,800 otherwise): the model
// the HEX file is built for, or for eeprom the model of the built-in image.
// Both wait for a converter like the upgrade window does (the first free
// one), or take --serial [PORT] for a serial port; program --all programs
// every connected converter at once. With
// VELMOR_SIMULATOR=<socket> they talk to velmor-unit-sim instead of hardware.
//   devices            lists the converters and serial ports (--verbose: with the
//                      HID library and each converter's report descriptor length)
// program shows each stage with its progress (--quiet: the result only,
// --json: one JSON object per event) and keeps the whole protocol trace in
// velmor-logs/ (--verbose shows it too); --record FILE.csv appends the
// pass to an upgrade record. eeprom keeps its trace there too (--verbose
// shows it) and prints one line per stage on standard error. A file that
// cannot be read, is malformed or holds nothing to program is refused before
// any unit is touched, with its reason. A failure ends with one line that
// names its reason; a usage error exits 2; SIGINT, SIGTERM or SIGHUP gives
// the converter back and exits 128 + the signal's number.

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include <cstdio>
#include <string>

#include "bootloader/commands.h"
#include "bootloader/drivers.h"
#include "bootloader/link.h"
#include "bootloader/msg.h"
#include "image/image.h"
#include "firmware/prog.h"
#include "image/intelhex.h"
#include "platform/stop_signals.h"
#include "tools/common/plain_paths.h"
#include "tools/dev/all.h"
#include "tools/dev/develop.h"
#include "tools/dev/devices.h"
#include "tools/dev/pass.h"
#include "tools/dev/port_option.h"
#include "util/stop_token.h"
#include "util/version.h"

namespace {

void say(const std::string& text) {
  std::fputs(fmt::format("velmor-dev: {}\n", text).c_str(), stderr);
  std::fflush(stderr);
}

void show_phases(msg::Link& link) {
  link.events.on<commands::PhaseEntered>([&link](const commands::PhaseEntered& e) {
    say(commands::phase_text(link, e.phase) + (e.phase == commands::Phase::connected ? "" : "..."));
  });
  // Why a wait goes on, and what else the person waiting must know.
  link.events.on<commands::Notice>([](const commands::Notice& n) { say(n.text); });
}

int run_program(const std::string& filename, std::optional<int> app_baudrate, bool fast,
                const devtool::Output& output, const devtool::PortChoice& port, const util::StopToken& stop) {
  // Read the file once before waiting for a unit, so that a missing or
  // malformed file ends the command at once instead of after the entry.
  auto prepared = devtool::prepare_pass(filename, app_baudrate, fast);
  if (!prepared) return 1;
  std::optional<commands::Failure> open_failed;
  port.apply(prepared->options, open_failed);
  msg::Link link(stop);
  const bool ok = devtool::run_pass(link, filename, prepared->app, prepared->options, output);
  if (!ok && !port.usb() && open_failed) return devtool::port_failed();
  return ok ? 0 : 1;
}

int run_eeprom(std::optional<int> app_baudrate, const devtool::PortChoice& port, bool verbose,
               const util::StopToken& stop) {
  // The protocol trace holds the raw bytes: a file of its own, like program's.
  devtool::TraceToLog logged("velmor-logs", "eeprom", verbose);
  msg::Link link(stop);
  link.application_baudrate = app_baudrate.value_or(protocol::application_baudrate_for_model(prog::hw));
  commands::ProgramOptions options;
  std::optional<commands::Failure> open_failed;
  port.apply(options, open_failed);
  show_phases(link);
  if (const auto result = commands::read_eeprom(link, nullptr, options); !result) {
    say("failed: " + result.text());
    if (logged.log().open()) say(fmt::format("the trace is in {}", logged.log().path()));
    if (!port.usb() && open_failed) return devtool::port_failed();
    return 1;
  }
  say("done: eeprom.txt");
  return 0;
}

// SIGINT, SIGTERM and SIGHUP ask the links and the log console to stop: the
// pass fails at its next exchange or wait, the console ends, the converter
// is given back, and main then ends with 128 + the signal's number.
int stop_status(const util::StopToken& stop, int status) {
  if (const int signal = stop.reason().signal) {
    const int stopped = 128 + signal;
    say(stopped == 130 ? "stopped by SIGINT" : stopped == 129 ? "stopped by SIGHUP" : "stopped by SIGTERM");
    return stopped;
  }
  return status;
}

// What CLI11 calls "arguments not expected", named for what they are: an
// unknown command, an unknown option, or one argument too many. A usage
// error: exit status 2.
int unexpected_arguments(CLI::App& app) {
  // The program's own extras come before the command's.
  const auto subs = app.get_subcommands();
  const auto own = app.remaining(false);
  const CLI::App* command = subs.empty() || !own.empty() ? nullptr : subs.front();
  const auto extras = own.empty() ? app.remaining(true) : own;
  const std::string first = extras.empty() ? std::string() : extras.front();
  if (!command && !first.empty() && first.front() != '-') {
    std::string names;
    for (const CLI::App* sub : app.get_subcommands([](const CLI::App*) { return true; }))
      names += (names.empty() ? "" : ", ") + sub->get_name();
    say(fmt::format("unknown command: {} (the commands are {})", first, names));
  } else if (!first.empty() && first.front() == '-') {
    say(fmt::format("unknown option: {}{}", first, command ? " for " + command->get_name() : std::string()));
  } else {
    say(fmt::format("unexpected argument: {}{}", first, command ? " for " + command->get_name() : std::string()));
  }
  std::fputs(fmt::format("Run with --help for more information.\n").c_str(), stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  // Named, so that the usage lines show the program's name and not the path it was started by.
  CLI::App app{"Velmor firmware developers' programming tool", "velmor-dev"};
  app.set_version_flag("--version", "velmor-dev " VELMOR_VERSION);
  app.require_subcommand(1);

  std::string hexfile;
  std::optional<int> app_baudrate;
  auto* program = app.add_subcommand("program", "Program the connected unit from a HEX file (one pass)");
  program->add_option("FILE", hexfile, "Intel HEX file of the application")->required();
  devtool::Output output;
  devtool::add_output_options(*program, output);
  auto* eeprom = app.add_subcommand("eeprom", "Dump the unit's EEPROM to eeprom.txt");
  auto* devices = app.add_subcommand("devices", "List the converters and serial ports, and who may use them");
  bool devices_verbose = false;
  devices->add_flag("--verbose,-v", devices_verbose,
                    "also the USB HID library and each converter's report descriptor length");
  bool eeprom_verbose = false;
  eeprom->add_flag("--verbose,-v", eeprom_verbose, "Show the full protocol trace as well (always in velmor-logs/)");
  for (auto* sub : {program, eeprom})
    sub->add_option("--app-baudrate", app_baudrate, "UART speed of the unit's running application")
        ->check(CLI::PositiveNumber);
  devtool::PortChoice port;
  auto* program_serial = devtool::add_port_option(*program, port);
  devtool::add_port_option(*eeprom, port);
  bool all = false;
  program->add_flag("--all", all, "program every connected converter at once, one line per unit at the end")
      ->excludes(program_serial);
  bool fast = false;
  program->add_flag("--fast", fast,
                    "write only the 1 KB chunks whose flash differs from the file (read back, then verified); "
                    "when that does not end in a verified unit, one whole pass follows and decides the result");

  // The program's one stop, handed to every link it makes.
  util::StopToken stop;
  const auto console_commands = dev::add_console_commands(app, stop);
  tools::paths_may_start_with_slash(app);

  try {
    app.parse(argc, argv);
  } catch (const CLI::ExtrasError&) {
    return unexpected_arguments(app);
  } catch (const CLI::ParseError& e) {
    // An unknown command or option leaves no subcommand (or no FILE)
    // chosen, and CLI11 then says only what is missing: name first what was
    // not understood.
    if (dynamic_cast<const CLI::RequiredError*>(&e) && !app.remaining(true).empty())
      return unexpected_arguments(app);
    // --help and --version end well; anything else is a usage error.
    return app.exit(e) == 0 ? 0 : 2;
  }
  platform::on_stop_signal([stop](int status) { stop.request(util::StopReason::of_signal(status - 128)); });
  for (const auto& sub : console_commands)
    if (*sub.app) return stop_status(stop, sub.run());

  try {
    if (*program && all) return stop_status(stop, devtool::run_all(hexfile, app_baudrate, fast, stop));
    if (*program) return stop_status(stop, run_program(hexfile, app_baudrate, fast, output, port, stop));
    if (*devices) return devtool::run_devices(devices_verbose);
    if (*eeprom) return stop_status(stop, run_eeprom(app_baudrate, port, eeprom_verbose, stop));
  } catch (const intelhex::HexError& e) {
    say(fmt::format("{}: {}", hexfile, e.what()));
    return 1;
  }
  return 1;
}
