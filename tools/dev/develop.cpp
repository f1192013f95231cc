// velmor-dev develop FILE.hex: the log console on the unit's output, a new
// programming pass from FILE.hex whenever it changes or on Esc, and the
// console again after each pass. velmor-dev console: the console alone.
// Both end on q with exit status 1, and on Ctrl-C, SIGTERM or SIGHUP through
// the program's stop path (128 + the signal's number); the terminal is put
// back by the console keys' own exit handler. The screen shows the unit's
// lines, each pass's stages and result, and the tool's notices; the protocol
// trace goes to a file of its own under velmor-logs/ (--verbose: the screen too).

#include "tools/dev/develop.h"

#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <memory>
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
#include "platform/system.h"
#include "tools/dev/pass.h"
#include "tools/dev/port_option.h"
#include "tools/dev/progress.h"
#include "util/trace.h"

namespace dev {
namespace {

// After the key table in --help.
const char* const LOGS_HELP = R"(Every line goes with a time stamp to ./velmor-logs/<date>-7051-log.txt; lines that hold a
--log-to-file word go to <date>-7051-log-signal-info.txt as well (lines with CSQ only every 30th).
The main log also marks each reprogramming, unplug, replug and relay with a line that starts "===".
The protocol trace goes to ./velmor-logs/<date>-<time>-develop-<pid>.txt (console: -console-);
--verbose shows it as well. The tool's own lines are in colour on a terminal unless NO_COLOR is set.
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
  bool keep_going = false;  // develop: a failed pass does not end it
  bool verbose = false;
  bool timestamps = false;
};

void to_stdout(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

// What develop and console show besides the unit's lines: the stages, the
// results and the notices, as the tool's own words; and where the protocol
// trace goes (its file, and the screen only with --verbose).
class Screen {
 public:
  Screen(const Args& args, std::string_view command)
      : style_{args.timestamps, msg::colour_wanted(platform::is_terminal(stdout))},
        verbose_(args.verbose),
        trace_(std::make_shared<devtool::TraceLog>(std::string(msg::LOGFOLDER), command)) {
    if (!trace_->open()) say(fmt::format("Warning: cannot write the trace log {}", trace_->path()));
  }

  const msg::Screen& style() const { return style_; }
  bool verbose() const { return verbose_; }

  // The tool's own text, as it stands (it may hold line breaks or none).
  void own(std::string_view text) const {
    const std::string stamp = style_.timestamps ? msg::get_timestamp(msg::local_now()) : std::string();
    to_stdout(msg::own_text(text, style_, stamp));
  }

  // Routes the link's trace.
  void attach(msg::Link& link) const {
    link.trace = trace::Tracer([log = trace_, verbose = verbose_](std::string_view text) {
      log->write(text);
      if (verbose) to_stdout(text);
    });
  }
  // The link's notices as the tool's own lines, where no reporter shows them.
  void show_notices(msg::Link& link) const {
    link.events.on<commands::Notice>([this](const commands::Notice& n) { own(n.text + "\n"); });
  }

  // Why the port could not be opened, and where the rest of it is.
  void open_failed(const commands::Failure& failure) const {
    const std::string why = failure.text();
    own(fmt::format("velmor-dev: {} (the port listing is in {})\n", why, trace_->path()));
  }

 private:
  msg::Screen style_;
  bool verbose_;
  std::shared_ptr<devtool::TraceLog> trace_;
};

int run_develop(const Args& args, const util::StopToken& stop) {
  commands::ProgramOptions options;
  options.logapplication = true;
  options.app_baudrate = application_baudrate(args.app_baudrate, args.file);
  options.log_to_file = args.log_to_file;
  options.fast = !args.full;
  options.keep_going = args.keep_going;
  std::optional<commands::Failure> open_failed;
  args.port.apply(options, open_failed);
  msg::Link link(stop);
  const Screen screen(args, "develop");
  options.timestamps = screen.style().timestamps;
  options.colour = screen.style().colour;
  screen.attach(link);

  // The stages and the result of each pass as "program" shows them; the
  // result also goes to the main log, among the unit's lines.
  const auto start = std::chrono::steady_clock::now();
  auto seconds = [start] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(); };
  devtool::Reporter reporter(devtool::Style::lines, platform::is_terminal(stdout) && !screen.verbose(),
                             [&screen](std::string_view text) { screen.own(text); }, seconds);
  reporter.attach(link);
  double pass_start = 0;
  link.events.on<commands::PassEnded>([&](const commands::PassEnded& ended) {
    const auto& result = ended.result;
    reporter.pass_result(result, args.file);
    const double took = seconds() - pass_start;
    const bool unchanged = result.ok() && ended.pass.mode == commands::PassMode::fast && ended.pass.chunks_written == 0;
    msg::AppLog().marker(
        unchanged  ? fmt::format("reprogramming {}: nothing written, the unit's flash compared equal, {:.1f} s", args.file, took)
        : result.ok() ? fmt::format("reprogrammed {}: verified, {:.1f} s", args.file, took)
                      : fmt::format("reprogramming {} failed: {}, {:.1f} s", args.file, result.text(), took));
  });

  std::optional<msg::ConsoleResult> ended;
  options.console_phase = [&](msg::Link& on, const commands::Source& source, const commands::ProgramOptions& o) {
    msg::ConsoleResult result{};
    const bool pass = commands::console_phase(on, source, o, &result);
    ended = result;
    if (pass) {
      reporter.pass_started();
      pass_start = seconds();
    }
    return pass;
  };
  screen.own("Keys: Esc program now, r restart the unit, ! enable writing, q quit, h all keys.\n");
  commands::program_unit(link, args.file, options);
  if (!options.usb && open_failed) {
    screen.open_failed(*open_failed);
    return devtool::port_failed();
  }
  if (ended && !developer_ended(*ended) && !link.stop.requested()) {
    say("development mode ended after a failed pass");
  }
  return 1;
}

int run_console(const Args& args, const util::StopToken& stop) {
  msg::Link link(stop);
  link.application_baudrate = application_baudrate(args.app_baudrate, std::nullopt);
  const Screen screen(args, "console");
  screen.attach(link);
  screen.show_notices(link);
  commands::ProgramOptions options;
  std::optional<commands::Failure> open_failed;
  args.port.apply(options, open_failed);
  options.log_to_file = args.log_to_file;
  options.timestamps = screen.style().timestamps;
  options.colour = screen.style().colour;
  screen.own("Keys: Esc start again, r restart the unit, ! enable writing, q quit, h all keys.\n");
  msg::ClaimOptions claim;
  claim.usb = options.usb;
  claim.port_name = options.port_name;
  claim.give_up = msg::quit_key();
  claim.notice = [&link](std::string_view text) { link.events.send(commands::Notice{std::string(text)}); };
  if (auto opened = msg::open(link, claim); !opened) {
    if (!options.usb) {
      screen.open_failed(opened.failure());
      return devtool::port_failed();
    }
    return 1;
  }
  // Esc and a converter that comes back start the console again.
  while (!developer_ended(commands::console_round(link, std::nullopt, options))) {
  }
  msg::close(link);
  return 1;
}

}  // namespace

std::vector<Subcommand> add_console_commands(CLI::App& app, util::StopToken stop) {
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
    sub->add_flag("--verbose,-v", args->verbose,
                  "show the protocol trace as well (always in velmor-logs/)");
    sub->add_flag("--timestamps", args->timestamps, "start each shown line with its log time stamp");
    sub->add_option("--log-to-file", args->log_to_file,
                    "words: a line that holds one of them goes to the signal-info log too");
    sub->footer(std::string(msg::KEY_TABLE) + "\n" + LOGS_HELP);
  }
  develop->add_flag("--full", args->full,
                    "write the whole image on every pass; without it a pass reads the unit's flash back and "
                    "writes only the 1 KB chunks that changed, with a whole pass behind it when that fails");
  develop->add_flag("--keep-going", args->keep_going,
                    "after a failed pass, go on with the console and program again on the next change of "
                    "FILE or on Esc (without it a failed pass ends development mode)");
  return {{develop, [args, stop] { return run_develop(*args, stop); }},
          {console, [args, stop] { return run_console(*args, stop); }}};
}

}  // namespace dev
