// The programming drivers: program_unit runs a whole pass from waiting for
// the converter to closing the port, or in development mode alternates the
// log console with passes; read_eeprom dumps the unit's EEPROM.

#include <iterator>
#include <utility>

#include "bootloader/commands.h"
#include "bootloader/console.h"
#include "bootloader/msg.h"
#include "communication/rs232.h"
#include "communication/serial_access.h"
#include "communication/usbhid.h"
#include "image/intelhex.h"
#include "platform/console_keys.h"

#include <fmt/format.h>

namespace commands {
namespace {

constexpr std::uint32_t EEPROM_SIZE = 512;
constexpr const char* EEPROM_FILE = "eeprom.txt";

void post(cmd::Queue* queue, cmd::Event event) {
  if (queue) queue->put(std::move(event));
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

// How recent the application's last line must be for a pass to begin by
// asking the application to restart into the bootloader.
constexpr double APPLICATION_SEEN = 5.0;

// What the developer in front of the console must read, whatever the
// trace is showing: to the trace and to whoever watches the notices.
void notice(Link& link, const std::string& text) {
  link.trace.line(text);
  if (link.events.watched()) link.events.send(Notice{text});
}

bool developer_ended(msg::ConsoleResult result) {
  return result == msg::ConsoleResult::quit || result == msg::ConsoleResult::interrupted;
}

// Takes the HEX file's content for the pass and checks it before the unit
// is asked into its bootloader; the pass programs exactly that content. The
// watch starts from this version afterwards, refused or not. The check's
// trace is shown only when the file is refused: the pass repeats it.
bool image_ready(Link& link, const std::string& file, DevelopmentState& development) {
  auto& snapshot = development.hex_snapshot;
  snapshot = msg::take_snapshot(file);
  development.hex_taken = msg::WatchStart{snapshot->version(), false};
  std::string said;
  const trace::Tracer shown = std::exchange(link.trace, trace::Tracer([&said](std::string_view t) { said += t; }));
  bool ready = false;
  try {
    if (link.bootloader_info)
      ready = parse_intelhex(link, file, &*snapshot).ok();
    else if (snapshot->read(image::APP_START, image::APP_END))
      ready = true;
    else
      link.trace.print("Error: Could not read {}!", file);
  } catch (const intelhex::HexError& e) {
    link.trace.print("{}: {}", file, e.what());
  }
  link.trace = shown;
  if (!ready) {
    snapshot.reset();
    if (!said.empty() && said.back() == '\n') said.pop_back();
    notice(link, said);
    notice(link, "program_unit: the unit keeps its application; waiting for the next change of the file.");
  }
  return ready;
}

// One pass, with a malformed HEX file as a failed pass: the file can change
// between the moment it was checked and the pass.
PassResult checked_pass(Link& link, const Source& filename, const ProgramOptions& options,
                        std::optional<KnownFlash>* known = nullptr) {
  try {
    return flash_program(link, filename, options.fast, known, options.development.get());
  } catch (const intelhex::HexError& e) {
    const std::string what = fmt::format("{}: {}", std::get<std::string>(filename), e.what());
    link.trace.line(what);
    return Failure{Reason::file, what};
  }
}

enum class DevPass { done, refused, failed };

// Right after the run request: the application's start-up lines come at its
// own speed at once, before the console starts, and must not be read at the
// bootloader's.
void application_started(Link& link, DevelopmentState& development) {
  if (!msg::is_connected(link)) return;
  link.comport->set_baudrate_now(link.application_baudrate);
  development.application_just_started = true;
}

// One pass in development mode. A pass that stops inside the bootloader
// before erasing (the unit turned out to be another model, or the file broke
// after it was checked) leaves the application whole: start it again and let
// the developer go on, instead of leaving the unit in its bootloader.
DevPass development_pass(Link& link, const Source& filename, const ProgramOptions& options, PassResult& result) {
  // Whether the pass got beyond the entry: a fast pass that gives up after
  // erasing enters the bootloader again before its whole pass.
  bool beyond_entry = false;
  struct WatchEntry {
    Link& link;
    std::size_t which;
    ~WatchEntry() { link.events.unsubscribe(which); }
  } watch{link, link.events.subscribe_for_now([&beyond_entry](const PassEvent& event) {
    if (const auto* entered = std::get_if<PhaseEntered>(&event))
      if (entered->phase != Phase::entering_bootloader) beyond_entry = true;
  })};
  // The content the pass programs, read once: the console phase took it
  // when it checked the file; a console phase of someone else's has not.
  auto& development = *options.development;
  const auto* file = std::get_if<std::string>(&filename);
  if (file && (!development.hex_snapshot || development.hex_snapshot->path != *file))
    development.hex_snapshot = msg::take_snapshot(*file);
  struct Taken {
    DevelopmentState& development;
    ~Taken() {
      if (development.hex_snapshot)
        development.hex_taken = msg::WatchStart{development.hex_snapshot->version(), true};
      development.hex_snapshot.reset();
    }
  } taken{development};
  // The record tells below whether this pass got into the bootloader.
  link.bootloader_info.reset();
  // What the last verified pass left in the flash spares the next one
  // reading what both images hold alike; the pass keeps it up to date.
  result = checked_pass(link, filename, options, options.known_flash.get());
  development.application_running = false;
  // Told only once the port is at the application's speed again: its
  // start-up lines are on their way.
  auto ended = [&link, &result](DevPass how) {
    link.events.send(PassEnded{result, link.pass});
    return how;
  };
  if (result.ok()) {
    application_started(link, development);
    return ended(DevPass::done);
  }
  const bool entered = link.bootloader_info.has_value();
  if (!entered || beyond_entry) return ended(DevPass::failed);
  cmd_run_application(link);
  application_started(link, development);
  ended(DevPass::refused);
  notice(link, "program_unit: nothing was erased; the unit's application was started again.");
  return DevPass::refused;
}

// Opens the pass's port (`usb` says which kind) and hands it to the link.
Outcome<> open_port(Link& link, const ProgramOptions& options, bool usb) {
  msg::ClaimOptions claim;
  claim.usb = usb;
  claim.port_name = options.port_name;
  claim.wait_for_converter = options.wait_for_converter;
  claim.give_up = msg::quit_key();
  claim.on_wait_reason = options.on_wait_reason;
  claim.notice = [&link](std::string_view text) { link.events.send(Notice{std::string(text)}); };
  auto port = options.open ? options.open(link, claim) : msg::claim_port(claim, link.trace, link.clock, link.stop);
  if (!port) return port.failure();
  link.comport = std::move(*port);
  return done();
}

// How often a lost serial port is tried again, and how often the keys are
// looked at meanwhile.
constexpr double SERIAL_RETRY = 1.0;
constexpr double SERIAL_KEYS = 0.1;

std::string serial_name(const Link& link, const ProgramOptions& options) {
  if (!options.port_name.empty()) return options.port_name;
  if (link.comport && !link.comport->name().empty()) return link.comport->name();
  return "the FTDI adapter";
}

// Whether opening the serial port again is worth a try: listing the ports
// costs more than the rest of the wait together, and while the device that
// was named is surely missing there is nothing to open.
bool may_be_back(const ProgramOptions& options) {
  return options.port_name.empty() || communication::serial_access()->may_be_present(options.port_name);
}

// The serial port lost its device (adapter pulled, the simulated unit
// ended): say so once, keep q and the stop request live, and open the port
// again about once a second, quietly, until it is back. Nothing when it is
// back; otherwise how the developer ended the wait.
std::optional<msg::ConsoleResult> reopen_serial_port(Link& link, const ProgramOptions& options) {
  const std::string name = serial_name(link, options);
  msg::close(link);
  notice(link, fmt::format("The serial port {} is gone; opening it again every second (q quits).", name));
  auto& clock = *link.clock;
  for (;;) {
    const double next = clock.now() + SERIAL_RETRY;
    while (clock.now() < next) {
      if (link.stop.requested()) return msg::ConsoleResult::interrupted;
      auto& keys = platform::console_keys();
      while (keys.kbhit())
        if (keys.getch() == 'q') return msg::ConsoleResult::quit;
      clock.sleep(std::min(SERIAL_KEYS, next - clock.now()));
    }
    if (!may_be_back(options)) continue;
    // The port listing and the failure of each attempt would fill the
    // screen once a second: only the one that works is worth a line.
    const trace::Tracer shown = std::exchange(link.trace, trace::Tracer([](std::string_view) {}));
    const bool open = open_port(link, options, false).ok();
    link.trace = shown;
    if (open) {
      notice(link, fmt::format("The serial port {} is back.", serial_name(link, options)));
      return std::nullopt;
    }
  }
}

}  // namespace

msg::ConsoleResult console_round(Link& link, const std::optional<std::string>& watched,
                                 const ProgramOptions& options) {
  using msg::ConsoleResult;
  msg::release(link);
  msg::ConsoleOptions console;
  console.baudrate = link.application_baudrate;
  console.filename = watched;
  if (!options.log_to_file.empty()) console.log_to_file = options.log_to_file;
  auto& development = *options.development;
  console.drop_waiting = !std::exchange(development.application_just_started, false);
  console.screen = {options.timestamps, options.colour};
  std::optional<double> last_line;
  console.on_line = [&last_line, &link] { last_line = link.clock->now(); };
  console.watch_from = development.hex_taken;
  const ConsoleResult result = msg::app_logger(link, console);
  // The pass may begin by asking the application to restart only when it
  // printed moments ago on a converter that has stayed in place since.
  development.application_running = result == ConsoleResult::reprogram && last_line &&
                                    link.clock->now() - *last_line < APPLICATION_SEEN;
  // Another unit may come back in its place, or the same with its flash changed.
  if (result == ConsoleResult::device_gone && options.known_flash) options.known_flash->reset();
  msg::AppLog log;
  if (result == ConsoleResult::device_gone)
    log.marker(options.usb ? "the converter was unplugged" : fmt::format("the serial port {} is gone", serial_name(link, options)));
  if (developer_ended(result)) {
    msg::finish_console(result, *link.comport, *link.clock, link.stop);
    return result;
  }
  if (options.usb) {
    // The converter stays open from the console to the pass: claiming it
    // is all the pass needs. Only a converter that is gone, or held by
    // another program, is closed and waited for.
    if (result == ConsoleResult::reprogram && msg::is_connected(link) && link.comport->get_version()) return result;
    development.application_running = false;
    // The converter is closed on purpose here; a real unplug has had its
    // banner already.
    if (result != ConsoleResult::device_gone)
      link.comport->close_quietly();
    else
      msg::close(link);
    if (result == ConsoleResult::device_gone) notice(link, "The converter was unplugged.");
    if (!open_port(link, options, true)) {
      if (!link.stop.requested()) return ConsoleResult::quit;
      msg::finish_console(ConsoleResult::interrupted, *link.comport, *link.clock, link.stop);
      return ConsoleResult::interrupted;
    }
    if (result == ConsoleResult::device_gone) {
      notice(link, "The converter is back.");
      log.marker("the converter is back");
    }
  } else if (result == ConsoleResult::device_gone) {
    if (auto ended = reopen_serial_port(link, options)) {
      msg::finish_console(*ended, *link.comport, *link.clock, link.stop);
      return *ended;
    }
    log.marker(fmt::format("the serial port {} is back", serial_name(link, options)));
  }
  return result;
}

bool console_phase(Link& link, const Source& filename, const ProgramOptions& options, msg::ConsoleResult* ended) {
  const auto* file = std::get_if<std::string>(&filename);
  const std::optional<std::string> watched = file ? std::optional(*file) : std::nullopt;
  for (;;) {
    const auto result = console_round(link, watched, options);
    if (ended) *ended = result;
    if (developer_ended(result)) return false;
    // The device went and has come back: the console starts again.
    if (result != msg::ConsoleResult::reprogram) continue;
    if (!file || image_ready(link, *file, *options.development)) return true;
  }
}

namespace {

// Each stage's two names, in the order of Phase: the word scripts see (the
// JSON events) and the words for people.
struct PhaseNames {
  const char* id;
  const char* text;
};
constexpr PhaseNames PHASE_NAMES[] = {
    {"waiting", "waiting for the unit"},
    {"connected", "converter claimed"},
    {"entering", "entering the bootloader"},
    {"comparing", "comparing with the unit's flash"},
    {"erasing", "erasing"},
    {"writing", "writing"},
    {"verifying", "verifying"},
    {"starting", "starting the application"},
};
static_assert(std::size(PHASE_NAMES) == static_cast<std::size_t>(Phase::starting) + 1);

const PhaseNames* names_of(Phase phase) {
  const auto index = static_cast<std::size_t>(phase);
  return index < std::size(PHASE_NAMES) ? &PHASE_NAMES[index] : nullptr;
}

}  // namespace

const char* phase_name(Phase phase) {
  const auto* names = names_of(phase);
  return names ? names->text : "?";
}

const char* phase_id(Phase phase) {
  const auto* names = names_of(phase);
  return names ? names->id : "unknown";
}

void report_phase(Link& link, Phase phase) {
  if (link.events.watched()) link.events.send(PhaseEntered{phase, link.pass});
}

std::optional<std::string> serial_port_of(const Link& link) {
  const auto& port = link.comport;
  if (!port || port->writes_need_claim() || port->name().empty()) return std::nullopt;
  return port->name();
}

std::string phase_text(const Link& link, Phase phase) {
  if (phase == Phase::connected)
    if (auto port = serial_port_of(link)) return fmt::format("serial port {} opened", *port);
  return phase_name(phase);
}

std::string disconnected_text(const Link& link) {
  if (auto port = serial_port_of(link)) return fmt::format("the serial port {} was disconnected", *port);
  return std::string(reason_text(Reason::disconnected));
}

void report_progress(Link& link, std::size_t done, std::size_t total) {
  if (link.events.watched()) link.events.send(Progress{done, total});
}

Failure first_cause(const Link& link, Failure step) {
  // A stop or a lost converter is why everything after it failed.
  if (link.stop.requested()) return {Reason::stopped, "stopped"};
  if (!msg::is_connected(link)) return {Reason::disconnected, disconnected_text(link)};
  return step;
}

namespace {

PassResult run_unit(Link& link, const Source& filename, const ProgramOptions& options) {
  if (options.app_baudrate) link.application_baudrate = *options.app_baudrate;
  if (options.boot_baudrate) {
    link.bootloader_baudrate = *options.boot_baudrate;
    link.trace.print("Baud rate: {}/{}", link.application_baudrate, link.bootloader_baudrate);
  }

  options.development->hex_snapshot.reset();
  options.development->hex_taken.reset();
  report_phase(link, Phase::waiting_for_unit);
  // Given up while waiting (the developer's key q): nothing was claimed.
  if (auto opened = open_port(link, options, options.usb); !opened) return opened.failure();
  CloseOnUnwind guard(link);
  report_phase(link, Phase::connected);
  post(options.queue, cmd::Connected{});

  std::optional<PassResult> result;
  for (;;) {
    if (!options.logapplication) {
      result = checked_pass(link, filename, options);
      if (result->ok()) msg::release(link);
      break;
    }
    const bool pass = options.console_phase ? options.console_phase(link, filename, options)
                                            : console_phase(link, filename, options);
    if (!pass) {
      // The developer ended it, which is no lost converter.
      result = Failure{Reason::stopped, "the console ended"};
      break;
    }
    PassResult passed = Failure{Reason::stopped, {}};
    if (development_pass(link, filename, options, passed) == DevPass::failed) {
      if (!options.keep_going || link.stop.requested()) {
        result = std::move(passed);
        break;
      }
      // The console takes over whatever state the unit was left in: its
      // round gives the converter back and, when the unit is gone, waits for
      // it as after any unplug.
      notice(link, fmt::format("program_unit: the pass failed ({}); going on (--keep-going). The unit is programmed "
                               "again on the next change of the file or on Esc; until then it may sit in its "
                               "bootloader and print nothing.",
                               passed.text()));
      continue;
    }
    msg::release(link);
  }

  // A converter lost on the way is why everything after it failed; a stop
  // asked for from outside, why everything failed.
  if (!result->ok() && result->failure().reason != Reason::stopped && !msg::is_connected(link))
    result = Failure{Reason::disconnected, disconnected_text(link)};
  if (!result->ok() && link.stop.requested()) result = Failure{Reason::stopped, "stopped"};
  if (options.queue && !msg::is_connected(link)) {
    link.trace.line("program_unit: Error! USB disconnect.");
    post(options.queue, cmd::Disconnected{});
  }
  guard.disarm();
  msg::close(link);
  return *result;
}

PassResult dump_eeprom(Link& link, cmd::Queue* queue, const ProgramOptions& port) {
  report_phase(link, Phase::waiting_for_unit);
  if (auto opened = open_port(link, port, port.usb); !opened) return opened.failure();
  // Every way out from here gives the converter back.
  CloseOnUnwind guard(link);
  report_phase(link, Phase::connected);
  post(queue, cmd::Connected{});
  report_phase(link, Phase::entering_bootloader);
  // The dump is the unit's own memory read back: nothing else says more of it.
  auto dumped = [&link]() -> Outcome<> {
    if (auto entered = connect_bootloader(link); !entered) return entered.failure();
    Outcome<> written = done();
    auto dump = cmd_read_eeprom(link, 0, EEPROM_SIZE);
    if (!dump) {
      written = Failure{Reason::read_back, "the EEPROM read got no reply"};
    } else if (!write_text_file(EEPROM_FILE, eeprom_dump_text(*dump, EEPROM_SIZE))) {
      link.trace.print("cmd_read_eeprom: Error! Could not write {}", EEPROM_FILE);
      written = Failure{Reason::file, fmt::format("could not write {}", EEPROM_FILE)};
    }
    cmd_run_application(link);
    return written;
  }();
  PassResult result = dumped ? PassResult::verified() : PassResult(first_cause(link, dumped.failure()));
  guard.disarm();
  msg::release(link);
  msg::close(link);
  return result;
}

}  // namespace

PassResult program_unit(Link& link, const Source& filename, const ProgramOptions& options) {
  PassResult result = run_unit(link, filename, options);
  // Development mode's passes have each told their end already.
  if (!options.logapplication) link.events.send(PassEnded{result, link.pass});
  return result;
}

PassResult read_eeprom(Link& link, cmd::Queue* queue, const ProgramOptions& port) {
  PassResult result = dump_eeprom(link, queue, port);
  link.events.send(PassEnded{result, link.pass});
  return result;
}

}  // namespace commands
