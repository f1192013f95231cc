// velmor-dev develop FILE.hex: the log console on the unit's output, a new
// programming pass from FILE.hex whenever it changes or on Esc, and the
// console again after each pass. velmor-dev console: the console alone.
// Both end on q with exit status 1, and on Ctrl-C, SIGTERM or SIGHUP through
// the program's stop path (128 + the signal's number); the terminal is put
// back by the console keys' own exit handler.

#include "tools/dev/develop.h"

#include <fmt/format.h>

#include <cstdio>
#include <optional>
#include <string>

#include "bootloader/commands.h"
#include "bootloader/console.h"
#include "bootloader/drivers.h"
#include "bootloader/link.h"
#include "bootloader/msg.h"
#include "firmware/prog.h"
#include "image/image.h"
#include "image/intelhex.h"
#include "protocol/bootloader.h"
#include "tools/dev/port_option.h"
#include "util/trace.h"

namespace dev {
namespace {

const char* const KEYS_HELP = R"(Keys in the console:
  Esc        develop: program the unit from the file now; console: start the console again
  h          this list of keys in short, then wait for a key
  !          claim the converter, so that the keys below reach the unit
  0-9 ^ x    send the character to the unit (its "^" commands; x asks it to announce itself)
  F1 / F2    echo on / echo off
  F4         relay UART1<->UART2: type to the modem; F5 there sends a probe of 23 AT commands,
             F4 returns to the console
  F5         soft reboot
  r          restart the unit through its bootloader
  s          wait for the application's announcement and answer it
  space      freeze the display until the next key
  a          show every line
  i t g v    show only lines on one topic, each with the two lines after it
  b          mark "fire alarm about to be started" in the signal-info log
  q, Ctrl-C  quit (exit status 1)
Every line goes with a time stamp to ./velmor-logs/<date>-7051-log.txt; lines that hold a
--log-to-file word go to <date>-7051-log-signal-info.txt as well (lines with CSQ only every 30th).
With VELMOR_SIMULATOR=<socket> the console talks to velmor-unit-sim instead of hardware.)";

void say(const std::string& text) {
  std::fputs(fmt::format("velmor-dev: {}\n", text).c_str(), stderr);
  std::fflush(stderr);
}

// Without --app-baudrate the speed follows the model, as for "program": the
// model the file is built for, or while it cannot be read the built-in one.
int application_baudrate(std::optional<int> given, const std::optional<std::string>& file) {
  if (given) return *given;
  int model = prog::hw;
  if (file) {
    try {
      if (auto app = intelhex::read_intelhex(*file, image::APP_START, image::APP_END))
        model = image::model_number(image::convert_dict_to_memory(*app).memory[image::IDENTITY_ADDRESS]);
    } catch (const intelhex::HexError&) {
      // The console says what is wrong with the file when it is to be programmed.
    }
  }
  return protocol::application_baudrate_for_model(model);
}

bool developer_ended(msg::ConsoleResult result) {
  return result == msg::ConsoleResult::quit || result == msg::ConsoleResult::interrupted;
}

struct Args {
  std::string file;
  devtool::PortChoice port;
  std::optional<int> app_baudrate;
  std::vector<std::string> log_to_file;
  bool full = false;  // develop: every pass writes the whole image
};

int run_develop(const Args& args) {
  commands::ProgramOptions options;
  options.logapplication = true;
  options.app_baudrate = application_baudrate(args.app_baudrate, args.file);
  options.log_to_file = args.log_to_file;
  options.usb = args.port.usb();
  options.fast = !args.full;
  msg::Link link;
  args.port.apply(link);
  std::optional<msg::ConsoleResult> ended;
  link.console_phase = [&ended](msg::Link& on, const commands::Source& source, const commands::ProgramOptions& o) {
    msg::ConsoleResult result{};
    const bool pass = commands::console_phase(on, source, o, &result);
    ended = result;
    return pass;
  };
  commands::program_unit(link, args.file, options);
  if (!options.usb && link.open_error) return devtool::port_failed();
  if (ended && !developer_ended(*ended) && !msg::stop_requested()) {
    say("development mode ended after a failed pass");
  }
  return 1;
}

int run_console(const Args& args) {
  msg::Link link;
  link.application_baudrate = application_baudrate(args.app_baudrate, std::nullopt);
  args.port.apply(link);
  commands::ProgramOptions options;
  options.usb = args.port.usb();
  if (!msg::init(link, options.usb)) {
    if (!options.usb && link.open_error) return devtool::port_failed();
    return 1;
  }
  // Esc and a converter that comes back start the console again.
  while (!developer_ended(commands::console_round(link, std::nullopt, options))) {
  }
  msg::close(link);
  return 1;
}

}  // namespace

std::vector<Subcommand> add_console_commands(CLI::App& app) {
  auto args = std::make_shared<Args>();
  auto* develop = app.add_subcommand(
      "develop", "Show and log the unit's output, and program the unit from FILE.hex whenever it changes");
  develop->add_option("FILE", args->file, "Intel HEX file of the application under development")->required();
  auto* console = app.add_subcommand("console", "Show and log the unit's output, with the console's keys");
  for (auto* sub : {develop, console}) {
    sub->add_option("--app-baudrate", args->app_baudrate,
                    "UART speed of the unit's running application (default: by the model)")
        ->check(CLI::PositiveNumber);
    devtool::add_port_option(*sub, args->port);
    sub->footer(KEYS_HELP);
  }
  develop->add_option("--log-to-file", args->log_to_file,
                      "words: a line that holds one of them goes to the signal-info log too");
  develop->add_flag("--full", args->full,
                    "write the whole image on every pass; without it a pass reads the unit's flash back and "
                    "writes only the 1 KB chunks that changed, with a whole pass behind it when that fails");
  return {{develop, [args] { return run_develop(*args); }}, {console, [args] { return run_console(*args); }}};
}

}  // namespace dev
