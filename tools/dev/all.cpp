#include "tools/dev/all.h"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "bootloader/commands.h"
#include "bootloader/drivers.h"
#include "bootloader/link.h"
#include "communication/hid_access.h"
#include "image/image.h"
#include "image/intelhex.h"
#include "protocol/converter.h"
#include "tools/dev/pass.h"
#include "util/clock.h"

namespace devtool {
namespace {

const std::filesystem::path LOG_FOLDER = "velmor-logs";

void say(const std::string& text) {
  std::fputs(fmt::format("velmor-dev: {}\n", text).c_str(), stderr);
  std::fflush(stderr);
}

// One unit's trace file. The pass's thread and its port's reader thread both
// write to it, so each piece goes in whole under the lock.
class LogFile {
 public:
  explicit LogFile(const std::filesystem::path& path) : out_(path, std::ios::app) {}
  bool good() const { return out_.good(); }
  void write(std::string_view text) {
    std::lock_guard lock(mutex_);
    out_ << text;
    out_.flush();
  }

 private:
  std::mutex mutex_;
  std::ofstream out_;
};

struct Unit {
  communication::HidDeviceInfo converter;
  std::string name;  // in the table and the trace file's name; unique in the run
  std::filesystem::path log;
  std::string model = "model ?";
  std::string result;  // "passed", "failed while PHASE", "skipped"
  std::string reason;  // why it failed or was skipped, with where its trace is
  bool passed = false;
  double seconds = 0;
};

std::string file_safe(std::string text) {
  for (char& c : text)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_') c = '_';
  return text;
}

void program_one(Unit& unit, const image::ImageDict& image, const commands::ProgramOptions& base,
                 const util::StopToken& stop) {
  const double started = util::now();
  auto file = std::make_shared<LogFile>(unit.log);
  msg::Link link(stop);
  if (file->good()) link.trace = trace::Tracer([file](std::string_view text) { file->write(text); });
  else link.trace = trace::Tracer([](std::string_view) {});
  commands::Phase last = commands::Phase::waiting_for_unit;
  link.events.on<commands::PhaseEntered>([&last](const commands::PhaseEntered& e) { last = e.phase; });
  commands::ProgramOptions options = base;
  options.port_name = unit.converter.path;
  options.wait_for_converter = false;
  const commands::PassResult result = commands::program_unit(link, image, options);
  unit.passed = result.ok();
  unit.seconds = util::now() - started;
  if (link.bootloader_info) unit.model = fmt::format("model {}", image::model_number(link.bootloader_info->hardwareid));

  if (unit.passed) {
    unit.result = "passed";
    return;
  }
  if (result.failure().reason == commands::Reason::held) {
    unit.result = "skipped";
  } else {
    unit.result = fmt::format("failed while {}", commands::phase_name(last));
  }
  unit.reason = result.text();
  unit.reason += fmt::format(" (trace in {})", unit.log.string());
}

}  // namespace

int run_all(const std::string& hexfile, std::optional<int> app_baudrate, bool fast, const util::StopToken& stop) {
  // Read once, before any unit is touched, and hand every pass the same image.
  auto prepared = devtool::prepare_pass(hexfile, app_baudrate, fast);
  if (!prepared) return 1;
  const image::ImageDict& app = prepared->app;
  const commands::ProgramOptions& options = prepared->options;

  auto present = communication::hid_access()->enumerate(protocol::VENDOR_ID, protocol::PRODUCT_ID);
  if (present.empty()) {
    say("failed: no converter found");
    return 1;
  }
  std::error_code ec;
  std::filesystem::create_directories(LOG_FOLDER, ec);
  const std::time_t now = std::time(nullptr);
  const std::string stamp = fmt::format("{:%Y-%m-%d-%H%M%S}", fmt::localtime(now));

  // A unit goes by its converter's serial number. Converters whose serial
  // number is not set all report the same one (the simulated ones may too),
  // so one that another converter shares is told apart by its position in
  // the list; otherwise their traces would go into one file.
  std::vector<Unit> units(present.size());
  std::map<std::string, int> seen;
  for (const auto& info : present) ++seen[file_safe(info.serial.empty() ? info.path : info.serial)];
  for (std::size_t i = 0; i < present.size(); ++i) {
    units[i].converter = present[i];
    const std::string who = present[i].serial.empty() ? present[i].path : present[i].serial;
    units[i].name = seen[file_safe(who)] > 1 ? fmt::format("{}#{}", who, i + 1) : who;
    units[i].log = LOG_FOLDER / fmt::format("{}-program-{}.txt", stamp, file_safe(units[i].name));
  }
  say(fmt::format("programming {} unit{} from {}; traces in {}/", units.size(), units.size() == 1 ? "" : "s", hexfile,
                  LOG_FOLDER.string()));

  std::vector<std::thread> threads;
  for (Unit& unit : units) threads.emplace_back(program_one, std::ref(unit), std::cref(app), std::cref(options), std::cref(stop));
  for (auto& t : threads) t.join();

  // One line per unit: converter, model, result, seconds, and last the
  // reason of a unit that did not pass, however long; each column as wide as
  // its own longest entry.
  std::vector<std::string> seconds;
  std::size_t name_width = 0, model_width = 0, result_width = 0, seconds_width = 0;
  for (const Unit& unit : units) {
    seconds.push_back(fmt::format("{:.1f}", unit.seconds));
    name_width = std::max(name_width, unit.name.size());
    model_width = std::max(model_width, unit.model.size());
    result_width = std::max(result_width, unit.result.size());
    seconds_width = std::max(seconds_width, seconds.back().size());
  }
  bool all_passed = true;
  for (std::size_t i = 0; i < units.size(); ++i) {
    const Unit& unit = units[i];
    std::string line = fmt::format("{:<{}}  {:<{}}  {:<{}}  {:>{}} s", unit.name, name_width, unit.model, model_width,
                                   unit.result, result_width, seconds[i], seconds_width);
    if (!unit.reason.empty()) line += "  " + unit.reason;
    std::fputs((line + "\n").c_str(), stdout);
    all_passed = all_passed && unit.passed;
  }
  std::fflush(stdout);
  return all_passed ? 0 : 1;
}

}  // namespace devtool
