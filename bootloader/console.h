#pragma once
// The application log console: shows the running application's debug output
// line by line, logs every line to a daily file, copies chosen lines to a
// daily signal-info file, and reacts to single keys. It returns when the
// watched HEX file changes or on Esc ("reprogram"), when the device is gone,
// or when the developer quits or presses Ctrl-C; the program decides how to
// end after the last two. Ctrl-C reaches it as the stop it is given
// (ConsoleIo::stop, the link's), like SIGTERM and SIGHUP.
//
// Threading: one run of `app_logger` runs on the calling thread alone and is
// the only user of the port and keys handed to it while it runs. `AppLog` is
// not thread-safe; each run owns its own. The stop may be asked for from any
// other thread at any time. The link's events and trace are told on the
// console's thread; what the unit prints during the keys r and s comes
// through the link's operations on that thread too.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "bootloader/relay.h"
#include "bootloader/watched_file.h"
#include "communication/port.h"
#include "platform/console_keys.h"
#include "util/clock.h"
#include "util/stop_token.h"

namespace msg {

class Link;

inline constexpr std::string_view LOGFOLDER = "./velmor-logs";

// The local calendar date and time of day, to the microsecond.
struct LocalTime {
  int year = 1970;
  int month = 1;
  int day = 1;
  int hour = 0;
  int minute = 0;
  int second = 0;
  int microsecond = 0;
};

using LocalClock = std::function<LocalTime()>;

// The system's local time now.
LocalTime local_now();

// YYMMDD-HH:MM:SS.mmm, the milliseconds being the microseconds cut short.
std::string get_timestamp(const LocalTime& t);

// <folder>/YYYY-MM-DD-7051-log<suffix>.txt. The model number is fixed:
// the developers' logs of every unit carry the same name.
std::string get_log_filename(const LocalTime& t, std::string_view suffix = {},
                             std::string_view folder = LOGFOLDER);

// The two daily logs of one console run: the log folder and the clock that
// names the files. Each line picks its file when it is written, so a run
// that goes on past midnight goes on in the next day's files.
class AppLog {
 public:
  explicit AppLog(std::string folder = std::string(LOGFOLDER), LocalClock clock = local_now);

  std::string get_timestamp() const;
  std::string get_log_filename(std::string_view suffix = {}) const;

  // Appends "<time stamp> <s>" as one line (one trailing line feed of `s`
  // dropped), opening and closing the file for this line alone. A file that
  // cannot be opened is reported once per file name, not once per line.
  // `at`: the moment the line is stamped with (and its file named by);
  // now when not given.
  bool app_write_log(std::string_view s, std::string_view suffix = {}, std::optional<LocalTime> at = {});

  // The tool's own line in the main log: a reprogramming, an unplug, a
  // relay. Set apart from the unit's lines by its "=== " lead.
  bool marker(std::string_view text) { return app_write_log(marker_text(text)); }
  static std::string marker_text(std::string_view text);

  // Creates the folder; says so once when it is still missing afterwards.
  void create_folder();

  const std::string& folder() const { return folder_; }

 private:
  std::string folder_;
  LocalClock clock_;
  std::set<std::string> reported_;
  bool folder_reported_ = false;
};

inline constexpr std::string_view SIGNAL_INFO = "-signal-info";

// How the console shows lines on the screen (never how it logs them).
struct Screen {
  // Each shown line starts with the time stamp its log line carries.
  bool timestamps = false;
  // The tool's own lines are coloured to set them apart from the unit's.
  bool colour = false;
};

// Colour only for a terminal, and never when NO_COLOR is set (non-empty).
bool colour_wanted(bool terminal);

// `text` (one or more lines, each ending in a line break or not) as the
// tool's own words on screen: each line coloured when the screen says so,
// and after `stamp` when one is given.
std::string own_text(std::string_view text, const Screen& screen, std::string_view stamp = {});

// The console's keys, one a line, for key h and the programs' --help.
extern const char* const KEY_TABLE;

// How one run of the console ended.
enum class ConsoleResult {
  reprogram,    // Esc, or the watched file changed
  device_gone,  // the port lost its device; the system's "nothing"
  quit,         // key q: the program releases, closes, waits 1 s and exits 1
  interrupted,  // Ctrl-C: the program closes the port, prints "Ctrl-C", exits 1
};

// What the console asks of the link above the port. They are the link's own
// operations, handed in so that the console holds no link state of its own.
struct ConsoleLink {
  // True when the unit is in its bootloader and has answered (key r).
  std::function<bool()> connect_bootloader;
  // Starts the application from the bootloader (key r).
  std::function<void()> cmd_run_application;
  // True when `text` arrived within the time limit; echoes what it reads (key s).
  std::function<bool(std::string_view text, double timeout)> wait_for;
  // Sends what the unit prints during the exchanges above to `sink` (empty:
  // back to the link's trace), so that the console logs it as lines.
  std::function<void(std::function<void(std::string_view)> sink)> route_unit_text;
};

// The parameters of one run; absent lists are absent, as the caller gave them.
struct ConsoleOptions {
  int baudrate = 4800;
  std::optional<std::string> filename{};
  std::optional<std::vector<std::string>> search{};
  bool log = true;
  std::optional<std::vector<std::string>> log_to_file{};
  // Drop what waited in the port before the start (output of long ago, or
  // received at another speed), saying so in the main log.
  bool drop_waiting = false;
  Screen screen{};
  // Told of every whole line the unit prints (empty: nobody asks).
  std::function<void()> on_line{};
  // The version of `filename` the watch starts from; without it, the file
  // as it is when the console starts.
  std::optional<WatchStart> watch_from{};
};

// Everything one run works on. The clock, the folder and the watch timing
// are here so that tests can change the day or shorten the waits.
struct ConsoleIo {
  communication::Port& port;
  platform::ConsoleKeys& keys;
  ConsoleLink link{};
  std::string logfolder = std::string(LOGFOLDER);
  LocalClock clock = local_now;
  // Looked at between reads: asked for once Ctrl-C was pressed or another
  // stop signal came (the program's stop, handed down by its link).
  util::StopToken stop{};
  // The watched file is looked at this often, whether characters arrive or
  // the unit is silent (a stat per character would cost more than the
  // whole console).
  double watch_interval = 0.1;
  // A changed file that reads whole (its last record is the end-of-file
  // record) is taken at once. One that ends as a file should but does not
  // read counts once it has stayed the same for this long...
  double settle_time = 0.3;
  // ...or, when it keeps changing, after this long. A file without its
  // end-of-file record is never taken: the console waits for the rest.
  double settle_limit = 5.0;
  // The time the watch's looks, the settling and the pauses between looks
  // at the keys are measured by.
  std::shared_ptr<util::Clock> settle_clock = util::steady_clock();
  // The unit takes text only while this host holds the converter (the USB
  // converter); a serial port passes it always.
  bool writes_need_claim = false;
  // Another program's claim on the converter: its cookie as text while one
  // holds it, nothing while none does. Asked after every read. Empty where
  // the port cannot tell; a serial port cannot be opened by a second
  // program while this one has it.
  std::function<std::optional<std::string>()> held_elsewhere{};
  // How much the screen holds while it is frozen (bytes of shown text); the
  // oldest held lines give way beyond it, and are said as dropped. The log
  // keeps them all.
  std::size_t held_limit = std::size_t{1} << 20;
};

// One run of the console, from the banners to its end. It neither releases
// nor closes the port (its caller does), and whatever ends it, a line that
// was still arriving is logged and shown first, so nothing read is lost.
// While the display is frozen (space, h) the port is read on: each line is
// stamped and logged as it arrives and shown when the freeze ends. While
// another program holds the converter, nothing it reads is shown or logged;
// when that program gives the converter back, the console sets the
// application's speed again.
// Ctrl-C is seen within a read (0.2 s), within one probe command in the
// relay, and after key r or s has finished its exchange (at most 10 s).
ConsoleResult app_logger(ConsoleIo io, const ConsoleOptions& options = {});

// The same on the link's current port, with the platform's console keys and
// the link's own bootloader entry, run command and marker wait for keys r
// and s. The link must have a port (after msg::open or claim_port).
ConsoleResult app_logger(Link& link, const ConsoleOptions& options = {});

// What the program does before it exits after `quit` or `interrupted`:
// q gives the converter back, closes the port and waits 1 s (by `clock`);
// a stop closes the port (which gives up a claim) and, for Ctrl-C (or a
// `stop` that names no signal), prints "Ctrl-C". Nothing for the other
// results. The program then restores the terminal and exits (1 after q,
// 128 + the signal's number after a stop).
void finish_console(ConsoleResult result, communication::Port& port, util::Clock& clock = *util::steady_clock(),
                    const util::StopToken& stop = {});

// How the developer gives up a wait for a converter (msg::ClaimOptions::give_up):
// the key q on the console keys; other keys are read and dropped. The keys
// are set up when it is made, so that they echo nothing from the start of
// the wait.
std::function<bool()> quit_key();

}  // namespace msg
