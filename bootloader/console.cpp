#include "bootloader/console.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <filesystem>

#include <fmt/chrono.h>
#include <fstream>

#include "bootloader/commands.h"
#include "bootloader/msg.h"
#include "communication/usbhid.h"
#include "platform/files.h"
#include "protocol/handshake.h"
#include "util/clock.h"
#include "util/trace.h"

namespace msg {

namespace fs = std::filesystem;

// ---------------------------------------------------------------------------
// Time stamps and log files

LocalTime local_now() {
  auto now = std::chrono::system_clock::now();
  std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  auto micros = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count() % 1000000;
  if (micros < 0) micros += 1000000;
  const std::tm tm = fmt::localtime(seconds);
  return {tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(micros)};
}

std::string get_timestamp(const LocalTime& t) {
  return fmt::format("{:02}{:02}{:02}-{:02}:{:02}:{:02}.{:03}", t.year % 100, t.month, t.day, t.hour, t.minute,
                     t.second, t.microsecond / 1000);
}

std::string get_log_filename(const LocalTime& t, std::string_view suffix, std::string_view folder) {
  return fmt::format("{}/{:04}-{:02}-{:02}-7051-log{}.txt", folder, t.year, t.month, t.day, suffix);
}

AppLog::AppLog(std::string folder, LocalClock clock) : folder_(std::move(folder)), clock_(std::move(clock)) {}

std::string AppLog::get_timestamp() const { return msg::get_timestamp(clock_()); }

std::string AppLog::get_log_filename(std::string_view suffix) const {
  return msg::get_log_filename(clock_(), suffix, folder_);
}

void AppLog::create_folder() {
  // An existing folder is the usual case; only a folder still missing
  // afterwards is worth a word, and then once.
  std::error_code ec;
  fs::create_directories(folder_, ec);
  if (fs::is_directory(folder_, ec) || folder_reported_) return;
  folder_reported_ = true;
  trace::print("app_logger: Error! Cannot create the log folder {}; lines are shown but not logged.", folder_);
}

std::string AppLog::marker_text(std::string_view text) { return fmt::format("=== {}", text); }

bool AppLog::app_write_log(std::string_view s, std::string_view suffix, std::optional<LocalTime> at) {
  if (!s.empty() && s.back() == '\n') s.remove_suffix(1);
  const LocalTime t = at ? *at : clock_();
  std::string name = msg::get_log_filename(t, suffix, folder_);
  // Text mode, so that the line ends as the platform's text files do.
  std::FILE* f = std::fopen(name.c_str(), "a");
  if (!f) {
    if (reported_.insert(name).second)
      trace::print("app_write_log: Error! Cannot open {} for appending: {}", name, std::strerror(errno));
    return false;
  }
  std::string out = msg::get_timestamp(t);
  out += ' ';
  out += s;
  out += '\n';
  bool ok = std::fwrite(out.data(), 1, out.size(), f) == out.size();
  ok = std::fclose(f) == 0 && ok;
  if (!ok && reported_.insert(name).second) trace::print("app_write_log: Error! Cannot write to {}", name);
  return ok;
}

// ---------------------------------------------------------------------------
// The screen

bool colour_wanted(bool terminal) {
  const char* no_colour = std::getenv("NO_COLOR");
  return terminal && (no_colour == nullptr || *no_colour == '\0');
}

std::string own_text(std::string_view text, const Screen& screen, std::string_view stamp) {
  // Cyan, and back to the terminal's own colour before each line break, so
  // that a line cut off by a signal leaves no colour behind.
  constexpr std::string_view ON = "\x1b[36m", OFF = "\x1b[0m";
  if (!screen.colour && stamp.empty()) return std::string(text);
  std::string out;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // A line redrawn in place starts with its carriage return.
    if (!line.empty() && line.front() == '\r') {
      out += '\r';
      line.remove_prefix(1);
    }
    if (!line.empty()) {
      if (!stamp.empty()) {
        out += stamp;
        out += ' ';
      }
      if (screen.colour) out += ON;
      out += line;
      if (screen.colour) out += OFF;
    }
    if (end == std::string_view::npos) break;
    out += '\n';
    text.remove_prefix(end + 1);
  }
  return out;
}

const char* const KEY_TABLE = R"(Keys in the console:
  Esc        develop: program the unit from the file now; console: start the console again
  h          the short help and this table, then wait for a key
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
  q, Ctrl-C  quit (exit status 1))";

// ---------------------------------------------------------------------------
// The end

void finish_console(ConsoleResult result, communication::Port& port, util::Clock& clock, const util::StopToken& stop) {
  if (result == ConsoleResult::quit) {
    port.release();
    port.close();
    clock.sleep(1.0);
  } else if (result == ConsoleResult::interrupted) {
    port.close();
    // SIGTERM and SIGHUP are named by the program as it ends.
    const int signal = stop.reason().signal;
    if (signal == 0 || signal == SIGINT) trace::line("Ctrl-C");
  }
}

// ---------------------------------------------------------------------------
// The console

namespace {

const std::vector<std::string> FILTER_I = {"CMGL:", "#3*", "ir_send", "Sanyo", "Velmor",
                                           "AT#SI", "AT#SSEND", "AT#SS", "AT#SRECV"};
const std::vector<std::string> FILTER_T = {"CMGL:", "Int:", "AT+CMGS", "Velmor", "Thermostat"};
const std::vector<std::string> FILTER_G = {"CMGL:", "AT#SI", "AT#SSEND", "AT#SS", "AT#SRECV"};
const std::vector<std::string> FILTER_V = {"CMGL:", "ADC:"};

const char* const HELP[] = {
    "",
    "Help",
    "-------",
    "!       - get cookie and enable write",
    "F1 - echo on",
    "F2 - echo off",
    "F4 - relay UART1<->UART2",
    "b  - Write log indicating Fire alarm about to be started",
    "space   - freeze/unfreeze logger",
    "q       - quit logger",
};
// After the short help of key h: the keys it does not name.
const char* const OTHER_KEYS = R"(Other keys:
  Esc        develop: program the unit from the file now; console: start the console again
  h          this help
  0-9 ^ x    send the character to the unit (its "^" commands; x asks it to announce itself)
  F5         soft reboot (in the relay: a probe of 23 AT commands; F4 there returns to the console)
  r          restart the unit through its bootloader
  s          wait for the application's announcement and answer it
  a          show every line
  i t g v    show only lines on one topic, each with the two lines after it
  Ctrl-C     quit, like q (exit status 1))";
const char* const HELP_END[] = {"", "Press space to continue..."};

// While characters stream in, the keyboard is asked no more often than this:
// asking costs a system call, and at 115,200 baud one per character would be
// 11,500 a second. A key still acts well within a quarter of a second.
constexpr double KEY_INTERVAL = 0.02;

bool contains(std::string_view line, std::string_view word) { return line.find(word) != std::string_view::npos; }

bool contains_any(std::string_view line, const std::vector<std::string>& words) {
  for (const auto& w : words)
    if (contains(line, w)) return true;
  return false;
}

// The watched file, looked at every watch_interval whether the unit talks
// or not. A version is told apart from the last one taken by its
// modification time and size. A changed file that reads whole is taken at
// once; one without its end-of-file record yet is waited for, however long,
// and programmed once it is whole; one that ends as a file should but does
// not read is taken once it has settled, so that the pass can say what is
// wrong with it. A file that goes away is no version to program; one that
// comes back (a build that deletes and writes again) is a change.
// How long after a version was taken its content is compared as well.
constexpr double TICK_WINDOW = 3.0;

class Watch {
 public:
  using Say = std::function<void(const std::string&)>;
  Watch(const ConsoleIo& io, const ConsoleOptions& options, Say say)
      : io_(io), path_(options.filename), from_(options.watch_from), say_(std::move(say)) {}

  void start() {
    if (!path_) return;
    const double now = io_.settle_clock->now();
    next_look_ = now + io_.watch_interval;
    if (!from_) {
      last_ = file_signature(*path_);
      taken_at_ = now;
      last_hash_ = last_ ? hash_now() : std::nullopt;
      if (!last_)
        gone();
      else if (!std::ifstream(*path_, std::ios::binary))
        say_(fmt::format("{} cannot be read now; watching it for changes all the same.", *path_));
      return;
    }
    // From the version the last pass was made from: a save that landed
    // during the pass is a change, even one within the file system's time
    // resolution that kept the size.
    last_ = from_->version.signature;
    last_hash_ = from_->version.hash;
    taken_at_ = now;
    const auto current = file_signature(*path_);
    bool differs = current != last_;
    if (!differs && current) {
      const auto hash = hash_now();
      differs = !hash || from_->version.hash != hash;
    }
    if (!differs) {
      if (!current) gone();
      return;
    }
    if (from_->programmed && current)
      say_(fmt::format("{} changed during the pass, which took the version read before it; programming the new "
                       "one...", *path_));
    begin(current, now);
  }

  // True when a change is to be programmed now.
  bool changed() {
    if (!path_) return false;
    const double now = io_.settle_clock->now();
    if (now < next_look_) return false;
    next_look_ = now + io_.watch_interval;
    const auto current = file_signature(*path_);
    if (!pending_) {
      if (current == last_ && !rewritten_within_tick(current, now)) return false;
      begin(current, now);
    } else if (!current) {
      gone();
    } else if (current != pending_->signature) {
      pending_->signature = current;
      pending_->since = now;
      pending_->state.reset();
    }
    if (!pending_) return false;
    return take(now);
  }

 private:
  struct Pending {
    std::optional<FileSignature> signature;
    double first = 0;  // when the change was first seen
    double since = 0;  // when the file last changed
    std::optional<HexState> state;  // of this signature's content, once read
    bool settled_read = false;      // read again once it had settled
    std::optional<std::uint64_t> hash{};  // of that content
  };

  void begin(std::optional<FileSignature> current, double now) {
    if (!current) {
      gone();
      return;
    }
    pending_ = Pending{current, now, now, std::nullopt, false};
  }

  // A file written again within its modification time's resolution keeps
  // its signature when the size stays the same. For a while after a version
  // was taken, the content is compared as well: a save within the same tick
  // falls in that while. (Windows builds of the C++ library give whole
  // seconds, and FAT file systems two.)
  std::optional<std::uint64_t> hash_now() const {
    const auto text = files::read_file(*path_);
    return text ? std::optional(content_hash(*text)) : std::nullopt;
  }
  bool rewritten_within_tick(const std::optional<FileSignature>& current, double now) {
    if (!current || now - taken_at_ >= TICK_WINDOW) return false;
    const auto hash = hash_now();
    if (!last_hash_) {
      last_hash_ = hash;
      return false;
    }
    return hash != last_hash_;
  }

  void gone() {
    pending_.reset();
    last_.reset();
    last_hash_.reset();
    if (said_gone_) return;
    said_gone_ = true;
    say_(fmt::format("Cannot see {}; programming it once it is there.", *path_));
  }

  bool take(double now) {
    auto& p = *pending_;
    const bool settled = now - p.since >= io_.settle_time;
    // The content is read once per version, and once more when it has held
    // still: a write within the time resolution keeps the signature.
    if (!p.state || (settled && !p.settled_read && *p.state != HexState::whole)) {
      const auto text = files::read_file(*path_);
      p.state = hex_state(text);
      p.hash = text ? std::optional(content_hash(*text)) : std::nullopt;
      p.settled_read = settled;
    }
    switch (*p.state) {
      case HexState::whole:
        break;
      case HexState::unfinished:
        if (!said_waiting_) {
          said_waiting_ = true;
          say_(fmt::format("{} has no end-of-file record yet; waiting for it to be complete...", *path_));
        }
        return false;
      case HexState::broken:
      case HexState::unreadable:
        if (!settled && now - p.first < io_.settle_limit) return false;
        break;
    }
    last_ = p.signature;
    last_hash_ = p.hash;
    taken_at_ = now;
    pending_.reset();
    said_waiting_ = false;
    said_gone_ = false;
    return true;
  }

  const ConsoleIo& io_;
  std::optional<std::string> path_;
  std::optional<WatchStart> from_;
  Say say_;
  std::optional<FileSignature> last_;  // the version taken last; none: the file was not there
  std::optional<std::uint64_t> last_hash_;  // its content's hash, where it was read
  double taken_at_ = 0;                     // when it was taken
  std::optional<Pending> pending_;     // a change seen and not yet taken
  double next_look_ = 0;
  bool said_waiting_ = false;
  bool said_gone_ = false;
};

// Key r: after the run request the application is poked, as the bootloader
// entry asks a running application, this many times a second apart; one
// that is still starting may miss the first poke.
constexpr int APP_POKES = 3;
constexpr double APP_POKE_WAIT = 1.0;

// Line assembly: a carriage return or a line feed ends a line, and a line
// feed that would start an empty line is dropped (so CR LF ends one line).
// `done` gets the line with its one line feed.
template <class Done>
void assemble_into(std::string& line, char c, Done&& done) {
  if (c == '\n' && line.empty()) return;
  if (c == '\r' || c == '\n') {
    line += '\n';
    done();
    line.clear();
  } else {
    line += c;
  }
}

class Console {
 public:
  Console(ConsoleIo& io, const ConsoleOptions& options)
      : io_(io),
        options_(options),
        log_(io.logfolder, io.clock),
        watch_(io, options, [this](const std::string& text) { say(text); }) {
    // The search list is kept for the caller's sake; it has no other use.
    if (options_.search) options_.search->push_back("#SYSHALT");
  }

  ConsoleResult run() {
    log_.create_folder();
    // The file's version is taken before the banner says the console has
    // started: a save made once the banner is there is a change.
    watch_.start();
    const std::string rule(59, '-');
    for (std::string_view suffix : {std::string_view{}, SIGNAL_INFO}) {
      log_.app_write_log(rule, suffix);
      log_.app_write_log("**** New log started ***", suffix);
    }
    io_.port.set_baudrate_now(options_.baudrate);
    if (options_.drop_waiting) drop_waiting();

    double next_keys = 0;
    while (io_.port.isconnected()) {
      if (io_.stop.requested()) return finish(ConsoleResult::interrupted);
      // Short enough for a stop to be seen at once on a serial port too,
      // whose reads the stop does not cut short.
      std::string c = io_.port.read(1, 0.1);
      // Asked at once when the line was silent, else every KEY_INTERVAL.
      double now = io_.settle_clock->now();
      if (c.empty() || now >= next_keys) {
        next_keys = now + KEY_INTERVAL;
        if (io_.keys.kbhit()) {
          if (auto end = key(io_.keys.getch())) return finish(*end);
        }
      }
      // Asked after the read: the converter's answer to a claim arrives in
      // order with the data, so a character that came after another
      // program's claim is never taken for the unit's own. While another
      // program has the unit, the file is not looked at either: the pass
      // waits until it is done.
      if (another_program()) {
        hidden_ += c.size();
        continue;
      }
      if (!c.empty()) assemble(printable(c[0]));
      // Also while the unit is silent: a unit that prints nothing (or has
      // crashed) is the one most in need of its new build.
      if (watch_.changed()) {
        say("\n\n Master has changed. Reprogram.....\n\n");
        return finish(ConsoleResult::reprogram);
      }
    }
    // The port still hands out what came before the device went; that is
    // the last the unit said, and it belongs in the log.
    for (std::string rest; !(rest = io_.port.read_some(4096, 0.01)).empty();)
      if (!other_)
        for (char c : rest) assemble(printable(c));
    return finish(ConsoleResult::device_gone);
  }

 private:
  // Whatever ends the run, a line that was still arriving reaches the logs,
  // and what a freeze held reaches the screen.
  ConsoleResult finish(ConsoleResult result) {
    end_line();
    if (frozen_) thaw();
    return result;
  }

  void end_line() {
    if (line_.empty()) return;
    line_ += '\n';
    completed();
    line_.clear();
  }

  void assemble(char c) {
    assemble_into(line_, c, [this] { completed(); });
  }

  // Everything the console puts on the screen passes here, so that a freeze
  // can hold it.
  void display(std::string text) {
    if (!frozen_) {
      trace::write(text);
      return;
    }
    held_bytes_ += text.size();
    held_.push_back(std::move(text));
    // Bounded: the oldest held lines give way; the log has every one.
    while (held_bytes_ > io_.held_limit && held_.size() > 1) {
      held_bytes_ -= held_.front().size();
      held_.pop_front();
      ++held_dropped_;
    }
  }

  // The tool's own words, set apart from the unit's lines on screen.
  void say(std::string_view text) {
    std::string s(text);
    s += '\n';
    display(own_text(s, options_.screen, stamp(io_.clock())));
  }

  std::string stamp(const LocalTime& t) const { return options_.screen.timestamps ? get_timestamp(t) : std::string(); }

  void show(const LocalTime& t) {
    if (options_.screen.timestamps)
      display(stamp(t) + ' ' + line_);
    else
      display(line_);
  }

  void completed() {
    // One moment for the line: its log stamp and its stamp on screen agree.
    const LocalTime t = io_.clock();
    if (options_.on_line) options_.on_line();
    if (contains(line_, "CSQ")) ++log_CSQ_counter_;
    if (options_.log) log_.app_write_log(line_, {}, t);
    if (!filter_) {
      show(t);
    } else {
      if (contains_any(line_, *filter_)) lines_to_show_ = 3;
      if (lines_to_show_ > 0) {
        show(t);
        --lines_to_show_;
      }
    }
    if (!options_.log_to_file) return;
    for (const auto& word : *options_.log_to_file) {
      if (!contains(line_, word)) continue;
      if (contains(word, "CSQ")) {
        if (log_CSQ_counter_ < 30) continue;
        log_CSQ_counter_ = 0;
      }
      log_.app_write_log(line_, SIGNAL_INFO);
    }
  }

  // Space and h: the screen stops, the console does not. Lines go on being
  // read, stamped and logged as they arrive; the next key shows them.
  void freeze() { frozen_ = true; }

  void thaw() {
    frozen_ = false;
    if (held_dropped_ > 0)
      trace::write(own_text(held_dropped_ == 1
                                ? std::string("(1 line that came during the freeze is not shown; the log has it)\n")
                                : fmt::format("({} lines that came during the freeze are not shown; the log has them all)\n",
                                              held_dropped_),
                            options_.screen, stamp(io_.clock())));
    for (const auto& text : held_) trace::write(text);
    held_.clear();
    held_bytes_ = 0;
    held_dropped_ = 0;
  }

  // Another program that claims the converter (velmor-dev program from a
  // second terminal, say) talks to the unit through the same converter:
  // its frames would reach the screen and the log as the unit's output, at
  // whatever speed it sets. The converter answers every claim and release
  // to every host that has it open, so the console knows the holder. True
  // while another program holds it.
  bool another_program() {
    if (!io_.held_elsewhere) return false;
    const std::optional<std::string> holder = io_.held_elsewhere();
    if (holder.has_value() == other_) return other_;
    if (holder) {
      end_line();  // what was arriving until now is the unit's own
      other_ = true;
      hidden_ = 0;
      say("Another program is using the unit; its traffic is not shown or logged until it is done.");
      log_.marker(fmt::format("another program claimed the converter {}; its traffic is not logged", *holder));
      return true;
    }
    other_ = false;
    // It leaves the converter at its own speed, most often the bootloader's:
    // what waits in the port was received at that speed. The application
    // may already be talking, so nothing more is dropped than what is there.
    io_.port.set_baudrate_now(options_.baudrate);
    for (int i = 0; i < 64; ++i) {
      const std::string waiting = io_.port.read_some(4096, 0);
      if (waiting.empty()) break;
      hidden_ += waiting.size();
    }
    say(fmt::format("The other program is done; the unit's output again at {} baud.", options_.baudrate));
    log_.marker(fmt::format("the other program gave the converter back; {} characters of its traffic not logged",
                            hidden_));
    return false;
  }

  void send(std::string_view text) { io_.port.write(text); }

  // Text the developer typed for the unit: where the unit takes it only
  // from the claim's holder and the claim is not taken, say once how to
  // take it. The text goes out all the same.
  void send_typed(std::string_view text) {
    if (io_.writes_need_claim && !claimed_ && !claim_said_) {
      claim_said_ = true;
      say("(the unit takes keys only while the converter is claimed: press ! to enable writing)");
    }
    send(text);
  }

  // The claim for keys r and s. False, said, when another program holds
  // the converter: the exchange would only change the speed under it.
  bool claim_for_exchange() {
    if (io_.port.get_version() || !io_.held_elsewhere || !io_.held_elsewhere()) return true;
    say("Another program holds the converter; try again when it is done.");
    return false;
  }

  std::optional<ConsoleResult> function_key() {
    int code = second_code(io_.keys);
    if (code < 0) return std::nullopt;
    switch (code) {
      case KEY_F1:
        send_typed("^\"");
        break;
      case KEY_F2:
        send_typed("^#");
        break;
      case KEY_F4:
        send_typed("^)");
        say("Relay UART1<->UART2....");
        if (!relay()) return ConsoleResult::interrupted;
        break;
      case KEY_F5:
        say("Soft reboot");
        send_typed("^9");
        break;
      default:
        say(fmt::format("Unkown key: {}", code));
    }
    return std::nullopt;
  }

  // F4: the relay shows the modem's side itself; its lines and what went
  // to the modem are logged among the unit's, each with its time stamp.
  bool relay() {
    log_.marker("relay UART1<->UART2 started");
    std::string line;
    RelayHooks hooks;
    hooks.received = [&](std::string_view text) {
      for (char c : text)
        assemble_into(line, printable(c), [&] {
          if (options_.log) log_.app_write_log(line);
        });
    };
    hooks.sent = [&](std::string_view text) { log_.marker(fmt::format("relay sent: {}", text)); };
    if (options_.screen.timestamps) hooks.stamp = [this] { return get_timestamp(io_.clock()); };
    const bool went_on = relay_uarts(io_.port, io_.keys, io_.stop, hooks);
    if (!line.empty() && options_.log) log_.app_write_log(line);
    log_.marker("relay UART1<->UART2 ended");
    return went_on;
  }

  std::optional<ConsoleResult> key(int k) {
    if (frozen_) {
      // The key that ends a freeze does nothing else (both codes of a
      // two-code key).
      if (k == FUNCTION_KEY || k == CURSOR_KEY) second_code(io_.keys);
      thaw();
      return std::nullopt;
    }
    if (k == 27) return ConsoleResult::reprogram;
    switch (k) {
      case 'h':
        for (const char* line : HELP) say(line);
        say("");
        say(OTHER_KEYS);
        for (const char* line : HELP_END) say(line);
        freeze();
        return std::nullopt;
      case '!':
        say("Enable writing to comport..");
        claimed_ = io_.port.get_version();
        return std::nullopt;
      case FUNCTION_KEY:
        return function_key();
      case CURSOR_KEY:
        // Cursor keys mean nothing here; their second code must not pass
        // for a key of its own.
        second_code(io_.keys);
        return std::nullopt;
      case 'r':
        restart();
        return std::nullopt;
      case ' ':
        freeze();
        return std::nullopt;
      case 's':
        answer();
        return std::nullopt;
      case 'q':
        return ConsoleResult::quit;
      case 'a':
        filter_.reset();
        return std::nullopt;
      case 'i':
        filter_ = FILTER_I;
        return std::nullopt;
      case 't':
        filter_ = FILTER_T;
        return std::nullopt;
      case 'g':
        filter_ = FILTER_G;
        return std::nullopt;
      case 'v':
        filter_ = FILTER_V;
        return std::nullopt;
      case 'b':
        display(own_text("\n*** Fire alarm about to be started ****\n", options_.screen, stamp(io_.clock())));
        log_.app_write_log(" MICDATA: Fire alarm about to be started.", SIGNAL_INFO);
        return std::nullopt;
      default:
        if ((k >= '0' && k <= '9') || k == '^' || k == 'x') send_typed(std::string(1, static_cast<char>(k)));
        return std::nullopt;
    }
  }

  // Key r: through the bootloader and back into the application. The
  // application's speed is set again whether or not the entry worked: a
  // failed entry would leave the port at the bootloader's speed, and the
  // console showing nothing but dots.
  void restart() {
    say("Restarting the unit through its bootloader...");
    if (!claim_for_exchange()) return;
    listen_during_exchange(true);
    const bool entered = io_.link.connect_bootloader && io_.link.connect_bootloader();
    if (entered && io_.link.cmd_run_application) io_.link.cmd_run_application();
    // The application's first line is on its way: the speed first, then words.
    io_.port.set_baudrate_now(options_.baudrate);
    if (!entered)
      say("The unit's bootloader could not be entered; the application goes on.");
    else if (application_answers())
      say("The unit's application was started again.");
    else
      say("The unit stays in its bootloader: no application answered after the run request.");
    listen_during_exchange(false);
    io_.port.release();
    claimed_ = false;
  }

  // After the run request a bootloader with no application to start stays
  // where it is; only the application's announcement shows that it runs.
  bool application_answers() {
    if (!io_.link.wait_for) return false;
    for (int i = 0; i < APP_POKES; ++i) {
      send(handshake::POKE);
      if (io_.link.wait_for(handshake::APP_ANNOUNCE, APP_POKE_WAIT)) return true;
      if (!io_.port.isconnected() || io_.stop.requested()) return false;
    }
    return false;
  }

  // Key s: wait for the application's announcement and answer it.
  void answer() {
    say("Waiting up to 10 s for the application's announcement...");
    if (!claim_for_exchange()) return;
    listen_during_exchange(true);
    if (io_.link.wait_for && io_.link.wait_for(handshake::APP_ANNOUNCE, 10.0)) {
      send(handshake::APP_RESTART_ALT);
      say("Announcement answered.");
    } else {
      say("No announcement came; nothing was sent.");
    }
    listen_during_exchange(false);
    io_.port.release();
    claimed_ = false;
  }

  // What the unit prints while r or s wait for its markers goes through
  // line assembly and the logs, like everything else it prints.
  void listen_during_exchange(bool on) {
    if (!io_.link.route_unit_text) return;
    if (on)
      io_.link.route_unit_text([this](std::string_view text) {
        for (char c : text) assemble(printable(c));
      });
    else
      io_.link.route_unit_text(nullptr);
  }

  // What waited in the port before the start: bounded, in case the unit
  // keeps talking faster than it is read.
  void drop_waiting() {
    std::size_t dropped = 0;
    for (int i = 0; i < 64; ++i) {
      // A moment rather than none: every port hands over what it has then.
      const std::string waiting = io_.port.read_some(4096, 0.001);
      if (waiting.empty()) break;
      dropped += waiting.size();
    }
    if (dropped > 0)
      log_.app_write_log(fmt::format("(dropped {} characters that waited in the port before the console started)", dropped));
  }

  ConsoleIo& io_;
  ConsoleOptions options_;
  AppLog log_;
  Watch watch_;
  std::string line_;
  std::optional<std::vector<std::string>> filter_;
  int lines_to_show_ = 0;
  long log_CSQ_counter_ = 1000000;
  bool claimed_ = false;     // the console starts without the claim
  bool claim_said_ = false;  // "press !" is said once a run
  // The freeze: what the screen holds until the next key.
  bool frozen_ = false;
  std::deque<std::string> held_;
  std::size_t held_bytes_ = 0;
  std::size_t held_dropped_ = 0;
  // Another program holds the converter; what it has read of its traffic.
  bool other_ = false;
  std::size_t hidden_ = 0;
};

}  // namespace

ConsoleResult app_logger(ConsoleIo io, const ConsoleOptions& options) { return Console(io, options).run(); }

ConsoleResult app_logger(Link& link, const ConsoleOptions& options) {
  ConsoleIo io{*link.comport, platform::console_keys()};
  io.settle_clock = link.clock;
  io.stop = link.stop;
  io.writes_need_claim = link.comport->writes_need_claim();
  // The cookie in the converter's last answer to a claim or release, by
  // whichever program sent it.
  if (io.writes_need_claim)
    io.held_elsewhere = [port = link.comport]() -> std::optional<std::string> { return port->other_holder(); };
  io.link.connect_bootloader = [&link] { return commands::connect_bootloader(link).ok(); };
  io.link.cmd_run_application = [&link] { commands::cmd_run_application(link); };
  io.link.wait_for = [&link](std::string_view text, double timeout) { return wait_for(link, text, timeout); };
  io.link.route_unit_text = [&link](std::function<void(std::string_view)> sink) { link.on_unit_text = std::move(sink); };
  return app_logger(std::move(io), options);
}

std::function<bool()> quit_key() {
  platform::console_keys();
  return [] {
    auto& keys = platform::console_keys();
    return keys.kbhit() && keys.getch() == 'q';
  };
}

}  // namespace msg
