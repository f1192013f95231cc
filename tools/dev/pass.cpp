/*
 * Carries a programming pass from a HEX file to its printed and logged outcome. prepare_pass reads
 * the application once and derives the options from it; run_pass drives program_unit on a link.
 * Meanwhile the process-wide trace sink points at a TraceLog file, and a Reporter and a PassClock
 * follow the link's events. Whatever replaced the sink puts the previous one back on destruction,
 * so nested replacements must end in reverse order of their creation. A log that cannot be opened
 * costs a warning, not the pass.
 */
#include "tools/dev/pass.h"


#include <fmt/chrono.h>
#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <memory>

#include "bootloader/link.h"
#include "bootloader/record.h"
#include "image/intelhex.h"
#include "protocol/bootloader.h"
#include "platform/system.h"
#include "util/trace.h"

namespace devtool {
namespace {

void to_stdout(std::string_view text) {
  // The flush makes a progress line that has no line break yet appear at once.
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

void to_stderr(const std::string& text) {
  std::fputs(fmt::format("velmor-dev: {}\n", text).c_str(), stderr);
  std::fflush(stderr);
}

// Puts the previous process trace sink back however the pass ends.
class SinkScope {
 public:
  explicit SinkScope(trace::Sink sink) : previous_(trace::set_sink(std::move(sink))) {}
  ~SinkScope() { trace::set_sink(std::move(previous_)); }
  SinkScope(const SinkScope&) = delete;
  SinkScope& operator=(const SinkScope&) = delete;

 private:
  trace::Sink previous_;
};

}  // namespace

std::optional<image::ImageDict> read_application(const std::string& filename) {
  std::string why;
  std::optional<image::ImageDict> app;
  try {
    app = intelhex::read_intelhex(filename, image::APP_START, image::APP_END, &why);
    // A file can parse and still have nothing in the application range; that case gets its own
    // reason here and is then refused like an unreadable one.
    if (app && app->empty())
      why = fmt::format("it holds no data for the application area ({:#06x}-{:#06x}): nothing to program",
                        image::APP_START, image::APP_END);
  } catch (const intelhex::HexError& e) {
    why = e.what();
  }
  if (app && !app->empty()) return app;
  to_stderr(fmt::format("Error: Could not read {}!", filename));
  to_stderr(why);
  return std::nullopt;
}

std::optional<PreparedPass> prepare_pass(const std::string& filename, std::optional<int> app_baudrate, bool fast) {
  auto app = read_application(filename);
  if (!app) return std::nullopt;
  // Must come before the next statement, which moves the dictionary out of app.
  const int model = image::model_number(image::convert_dict_to_memory(*app).memory[image::IDENTITY_ADDRESS]);
  PreparedPass prepared{std::move(*app), {}};
  prepared.options.app_baudrate = app_baudrate.value_or(protocol::application_baudrate_for_model(model));
  prepared.options.fast = fast;
  return prepared;
}

TraceLog::TraceLog(const std::string& folder, std::string_view command) {
  // With the error code, a folder that cannot be created raises no exception; the failure shows as
  // fopen returning null, which open() reports.
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  const std::time_t t = std::time(nullptr);
  const std::tm local = fmt::localtime(t);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d-%H%M%S", &local);
  // The process number keeps apart two processes that start the same command in the same second;
  // append mode keeps what is there if one process opens the same name twice.
  path_ = fmt::format("{}/{}-{}-{}.txt", folder, stamp, command, platform::process_id());
  file_ = std::fopen(path_.c_str(), "a");
}

TraceLog::~TraceLog() {
  if (file_) std::fclose(file_);
}

void TraceLog::write(std::string_view text) {
  if (!file_) return;
  std::fwrite(text.data(), 1, text.size(), file_);
  if (text.find('\n') != std::string_view::npos) std::fflush(file_);
}

TraceToLog::TraceToLog(const std::string& folder, std::string_view command, bool verbose)
    : log_(std::make_shared<TraceLog>(folder, command)) {
  if (!log_->open()) to_stderr(fmt::format("Warning: cannot write the trace log {}", log_->path()));
  // The sink holds its own shared reference to the log, so the file stays open for as long as a
  // copy of the sink exists.
  previous_ = trace::set_sink([log = log_, verbose](std::string_view text) {
    log->write(text);
    if (verbose) to_stdout(text);
  });
}

TraceToLog::~TraceToLog() { trace::set_sink(std::move(previous_)); }

void add_output_options(CLI::App& command, Output& output) {
  auto* quiet = command.add_flag_callback("--quiet,-q", [&output] { output.style = Style::quiet; },
                                          "Show only the result");
  auto* json = command.add_flag_callback("--json", [&output] { output.style = Style::json; },
                                         "One JSON object per line for each event, for scripts");
  quiet->excludes(json);
  command.add_flag("--verbose,-v", output.verbose, "Show the full protocol trace as well (always in velmor-logs/)")
      ->excludes(quiet)
      ->excludes(json);
  command.add_option("--record", output.record, "Append the pass's row to this CSV upgrade record");
}

bool run_pass(msg::Link& link, const std::string& filename, const image::ImageDict& app,
              const commands::ProgramOptions& options, const Output& output) {
  // Checked before the link is used, so an unwritable record file stops the pass while the unit is
  // still untouched.
  if (output.record) {
    if (auto error = record::check_writable(*output.record)) {
      to_stderr(fmt::format("Error: the upgrade record cannot be written: {}", *error));
      return false;
    }
  }

  auto log = std::make_shared<TraceLog>(output.log_folder, "program");
  if (!log->open()) to_stderr(fmt::format("Warning: cannot write the trace log {}", log->path()));
  const bool verbose = output.verbose && output.style != Style::json;
  SinkScope sink([log, verbose](std::string_view text) {
    log->write(text);
    if (verbose) to_stdout(text);
  });

  // Trace text on the same terminal would cut into a line being redrawn, so verbose falls back to
  // plain progress lines.
  const bool terminal = platform::is_terminal(stdout) && !verbose;
  const auto start = std::chrono::steady_clock::now();
  Reporter reporter(output.style, terminal, to_stdout, [start] {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  });
  reporter.attach(link);
  record::PassClock clock;
  clock.attach(link);
  // The pass's end: its trace line, its record row, then its result line.
  bool recorded = true;
  link.events.on<commands::PassEnded>([&](const commands::PassEnded& ended) {
    const bool ok = ended.result.ok();
    if (log->open())
      trace::line(fmt::format("Result: {}{}", ok ? "success" : "failure", ok ? "" : ": " + ended.result.text()));
    if (output.record) {
      const auto row = record::pass_row(link, record::identity_of(app), ended, clock.seconds());
      if (auto error = record::append(*output.record, row)) {
        // A lost row does not undo the programming: the result line still reports the pass's own
        // outcome, but run_pass returns false.
        recorded = false;
        reporter.notice(fmt::format("Error: the upgrade record was not written: {}", *error));
      }
    }
    reporter.result(ended);
  });

  const bool ok = commands::program_unit(link, filename, options).ok();
  if (!ok && output.style == Style::lines && log->open()) to_stderr(fmt::format("the trace is in {}", log->path()));
  return ok && recorded;
}

}  // namespace devtool
