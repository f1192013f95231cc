#pragma once
// One `velmor-dev program` pass as the developer watches it: the reporter on
// standard output, the whole protocol trace in a log file under velmor-logs/
// (and on standard output too with --verbose), and the upgrade record row.
//
// Threading: the calling thread runs the pass; it installs the process's
// trace sink for the pass's duration.

#include <CLI/CLI.hpp>

#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "bootloader/drivers.h"
#include "image/image.h"
#include "tools/dev/progress.h"
#include "util/trace.h"

namespace msg {
class Link;
}

namespace devtool {

struct Output {
  Style style = Style::lines;
  bool verbose = false;               // the protocol trace on standard output as well
  std::optional<std::string> record;  // CSV file to append the pass's row to
  std::string log_folder = "velmor-logs";
};

// The trace of one command in a file of its own under the log folder,
// <date>-<time>-<command>-<process>.txt, flushed line by line, so that a
// pass that fails or a program that is killed loses nothing of it.
class TraceLog {
 public:
  TraceLog(const std::string& folder, std::string_view command);
  ~TraceLog();
  TraceLog(const TraceLog&) = delete;
  TraceLog& operator=(const TraceLog&) = delete;

  bool open() const { return file_ != nullptr; }
  const std::string& path() const { return path_; }
  void write(std::string_view text);

 private:
  std::string path_;
  std::FILE* file_ = nullptr;
};

// The application area of a HEX file, read once before any unit is touched.
// A file that cannot be read, is malformed or holds no data for the
// application area gives no result, and standard error says so: "Error:
// Could not read FILE!" and the reason on the next line.
std::optional<image::ImageDict> read_application(const std::string& filename);

// What every programming command prepares before it touches a unit: the
// application read once, and the pass's options for it. The application's
// UART speed is `app_baudrate`, or else the one of the image's model.
struct PreparedPass {
  image::ImageDict app;
  commands::ProgramOptions options;
};
// No result when the file does not read (standard error says why).
std::optional<PreparedPass> prepare_pass(const std::string& filename, std::optional<int> app_baudrate, bool fast);

// While it lives, the process's trace goes to a log file of its own under
// `folder` (see TraceLog), and to standard output as well when `verbose`.
class TraceToLog {
 public:
  TraceToLog(const std::string& folder, std::string_view command, bool verbose);
  ~TraceToLog();
  TraceToLog(const TraceToLog&) = delete;
  TraceToLog& operator=(const TraceToLog&) = delete;
  const TraceLog& log() const { return *log_; }

 private:
  std::shared_ptr<TraceLog> log_;
  trace::Sink previous_;
};

// --quiet, --verbose, --json and --record on a subcommand.
void add_output_options(CLI::App& command, Output& output);

// Runs program_unit on the file and shows it; true when the unit was
// programmed and verified (and its record row, when asked for, written).
bool run_pass(msg::Link& link, const std::string& filename, const image::ImageDict& app,
              const commands::ProgramOptions& options, const Output& output);

}  // namespace devtool
