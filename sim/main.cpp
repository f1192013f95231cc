// velmor-unit-sim: a simulated Velmor unit whose converter is served on a
// local socket, so that the real programs run against it without hardware
// (VELMOR_SIMULATOR=<socket path>); or several units, one socket each, in a
// folder (VELMOR_SIMULATOR=<folder>); or on a loopback TCP port, for
// Windows programs under wine (VELMOR_SIMULATOR=tcp:127.0.0.1:<port>); or
// whose UART is served on a pseudo-terminal, as through an FTDI adapter. Its standard input takes
// commands from the world around the unit (sim/world.h).
#include <signal.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include <cctype>
#include <charconv>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "communication/sim_socket.h"
#include "image/intelhex.h"
#include "sim/pty_server.h"
#include "sim/tty_speed.h"
#include "sim/unit.h"
#include "sim/world.h"
#include "util/version.h"

namespace {

// Reads a whole decimal number from 0 to 255, and both the version and the cookie parser split
// their text and lean on it for the range check. Since from_chars skips no spaces and takes no
// plus sign, " 5" and "+5" give nullopt.
std::optional<int> parse_byte(std::string_view s) {
  int v = -1;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Three failures meet here: from_chars reports an empty or non-numeric text and an int overflow
  // through ec, a leftover as in "12x" leaves end short of the text's end, and "256" or "-1"
  // parses but is out of range.
  if (ec != std::errc{} || end != s.data() + s.size() || v < 0 || v > 255) return std::nullopt;
  return v;
}

// "2.2" -> 0x0202, "3.255" -> 0x03FF.
std::optional<int> parse_version(const std::string& s) {
  // The split is at the first dot, so "1.2.3" hands "2.3" to the minor part, where parse_byte
  // refuses it because of the second dot.
  auto dot = s.find('.');
  if (dot == std::string::npos) return std::nullopt;
  auto major = parse_byte(std::string_view(s).substr(0, dot));
  auto minor = parse_byte(std::string_view(s).substr(dot + 1));
  if (!major || !minor) return std::nullopt;
  // The shift binds tighter than the or: "3.1" gives 3 << 8 = 768, and 768 | 1 = 769, which is
  // 0x0301. Both parts fit in a byte, so they cannot overlap.
  return *major << 8 | *minor;
}

// Four byte values separated by commas or dots.
std::optional<sim::Cookie> parse_cookie(const std::string& s) {
  sim::Cookie c{};
  std::size_t pos = 0;
  for (int i = 0; i < 4; ++i) {
    std::size_t next = s.find_first_of(",.", pos);
    // The first three numbers must be followed by a separator and the fourth must not be. "1,2,3"
    // therefore fails at i = 2 and "1,2,3,4,5" at i = 3.
    if ((i < 3) != (next != std::string::npos)) return std::nullopt;
    auto v = parse_byte(std::string_view(s).substr(pos, next == std::string::npos ? std::string::npos : next - pos));
    if (!v) return std::nullopt;
    c[i] = static_cast<std::uint8_t>(*v);
    // After the fourth number next is npos and this sum wraps to 0, which does no harm because the
    // loop ends before pos is used again.
    pos = next + 1;
  }
  return c;
}

// One write per line: the unit's log and the answers to commands come from different threads.
void say(const std::string& line) {
  // The newline goes into the same buffer as the text, because a second write for it could let
  // another thread's line slip in between.
  std::string whole = line + '\n';
  std::fwrite(whole.data(), 1, whole.size(), stdout);
  // Into a pipe or a file stdout is normally fully buffered, so without the flush a program
  // waiting for a line would not see it yet.
  std::fflush(stdout);
}

// Lines kept back until the simulator serves, then said in their order.
class HeldLines {
 public:
  // The lock is held during the output as well, so a line that arrives while release() is printing
  // waits until the kept ones are out. The member hides the free function of the same name, hence
  // the leading colons on the call.
  void say(const std::string& line) {
    std::lock_guard lock(mutex_);
    if (released_)
      ::say(line);
    else
      lines_.push_back(line);
  }
  // After this call lines go straight out. If it is not called, as when start_units fails, the
  // kept lines vanish with the object.
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    for (const auto& line : lines_) ::say(line);
    lines_.clear();
  }

 private:
  // Guards both fields below, as units may log from their own threads while start_units is still
  // adding lines.
  std::mutex mutex_;
  bool released_ = false;
  std::vector<std::string> lines_;
};

// Written next to the target and renamed over it, so that a reader never sees half a file.
bool write_atomically(const std::string& path, const std::string& text) {
  // The temporary file shares the target's folder, which keeps the rename within one file system,
  // and the process id keeps two simulators writing the same target from using one temporary name.
  std::string tmp = fmt::format("{}.tmp{}", path, ::getpid());
  {
    // The inner block closes the stream before the rename, so the file is complete by the time it
    // takes the target's name.
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << text;
    // Small texts may sit in the stream's buffer, so a full disk would show only at the flush. The
    // state is tested after it for that reason, and the same test also catches a failed open.
    out.flush();
    if (!out) {
      std::filesystem::remove(tmp);
      return false;
    }
  }
  std::error_code ec;
  // With the error_code a failed rename becomes a false return rather than an exception. The old
  // target then stays as it was and the temporary file is removed.
  std::filesystem::rename(tmp, path, ec);
  if (ec) std::filesystem::remove(tmp);
  return !ec;
}

// What the command line says: the units' configuration and how to serve them.
struct Options {
  // Most options are written straight into cfg by the parser, while those that need more than a
  // range check land in the texts below and are converted by read_options.
  sim::UnitConfig cfg;
  std::string socket_path, tcp_text, speed_alias, pty_path, flash_in, flash_out, boot_version = "2.2", unplug_at,
      reset_at, pause_at, held_by;
  // 0 means --units was not given: one unit without a number. 1 also makes one unit, but a
  // numbered one with its socket in a folder.
  int units = 0;
  // Stays empty unless --tcp was given, so start_units can test it to decide whether a TCP server
  // is wanted.
  std::optional<communication::sim_socket::TcpAddress> tcp;  // tcp_text, read
};

// Where and how the units are served.
void add_serving_options(CLI::App& app, Options& o) {
  // The option pointers are kept so that later options can name them in needs and excludes, which
  // lets the parser turn down bad combinations before any other code runs.
  auto* socket_opt = app.add_option(
      "--socket", o.socket_path,
      "Unix-domain socket to serve the converter on; with --units, the folder for the units' sockets");
  auto* pty_opt = app.add_option("--pty", o.pty_path,
                                 "serve the unit's UART on a pseudo-terminal, with a symbolic link to it at this "
                                 "path, in place of the converter")
                      ->excludes(socket_opt);
  // Excludes the pseudo-terminal but not --socket, so one unit can be served on a socket and a TCP
  // port at once.
  auto* tcp_opt = app.add_option("--tcp", o.tcp_text,
                                 "also or instead serve the converter on this TCP port of the loopback address, "
                                 "127.0.0.1:PORT (PORT 0: any free port, named in the first line); every local "
                                 "user can connect to it")
                      ->excludes(pty_opt);
  // These exclusions let start_units take units > 0 to mean sockets in a folder, with neither a
  // pseudo-terminal nor a TCP port to consider.
  app.add_option("--units", o.units, "serve this many units, on DIR/unit-1.sock ... in the folder --socket names")
      ->check(CLI::Range(1, 64))
      ->needs(socket_opt)
      ->excludes(pty_opt)
      ->excludes(tcp_opt);
  app.add_option("--test-pty-speed-alias", o.speed_alias,
                 "for trying a host that cannot set the speed it means on a pseudo-terminal: SEEN=MEANT, a host "
                 "speed of SEEN baud counts as MEANT (wine sets 38400 for 250000: 38400=250000); never for a real run")
      ->needs(pty_opt);
}

// What the unit is and how fast it works.
void add_unit_options(CLI::App& app, Options& o) {
  // A CLI11 check returns an empty string for a good value and the error text otherwise. It sees
  // only the base serial; the room for the "-1", "-2" endings is checked in start_units once the
  // number of units is known.
  app.add_option("--serial", o.cfg.serial,
                 "the converter's serial number; with --units the units get SERIAL-1, SERIAL-2, ...")
      ->check([](const std::string& s) {
        return s.empty() || s.size() > communication::sim_socket::MAX_SERIAL
                   ? fmt::format("1 to {} characters", communication::sim_socket::MAX_SERIAL)
                   : std::string();
      })
      ->capture_default_str();
  app.add_option("--hardware-id", o.cfg.hardware_id, "hardware id byte (model = 7000 + id)")
      ->check(CLI::Range(0, 255))->capture_default_str();
  app.add_option("--revision", o.cfg.revision, "hardware revision")->check(CLI::Range(0, 255))->capture_default_str();
  app.add_option("--bootloader-version", o.boot_version, "bootloader version MAJOR.MINOR (2.2, 3.1, 3.255, ...)")
      ->capture_default_str();
  app.add_option("--device-id", o.cfg.device_id, "device id in the information record")
      ->check(CLI::Range(0, 0xFFFF))->capture_default_str();
  app.add_option("--app-baudrate", o.cfg.app_baudrate, "the application's UART speed")
      ->check(CLI::Range(183, 3000000))->capture_default_str();
  app.add_option("--flash-in", o.flash_in, "Intel HEX file laid into flash at the start")->check(CLI::ExistingFile);
  app.add_option("--flash-out", o.flash_out, "Intel HEX file the flash is written to when the simulator ends");
  app.add_flag("--running", o.cfg.running, "start already running the application");
  app.add_option("--debug-period", o.cfg.debug_period,
                 "seconds between the application's bursts of debug lines; 0 keeps it silent")
      ->check(CLI::Range(0.0, 3600.0))->capture_default_str();
  app.add_flag("--echo", o.cfg.echo_peer, "a plain echo on the UART in place of bootloader and application");
  // The range lets 1 to 182 through because 0 has a meaning of its own here; read_options refuses
  // that gap afterwards.
  app.add_option("--echo-baudrate", o.cfg.echo_baudrate, "the echo's speed; 0 loops back at the converter's speed")
      ->check(CLI::Range(0, 3000000))->capture_default_str();
  app.add_option("--erase-time", o.cfg.block_erase_time, "seconds per 64-byte block erased")
      ->check(CLI::Range(0.0, 1.0))->capture_default_str();
  app.add_option("--write-time", o.cfg.block_write_time, "seconds per 64-byte block written")
      ->check(CLI::Range(0.0, 1.0))->capture_default_str();
  app.add_option("--crc-time", o.cfg.crc_byte_time,
                 "seconds per flash byte of a CRC request: the PIC18 bootloader's bitwise CRC-16, about 80 "
                 "instruction cycles a byte at 16 MIPS")
      ->check(CLI::Range(0.0, 0.01))->capture_default_str();
  app.add_option("--start-window", o.cfg.start_window, "seconds the bootloader waits for the unlock after starting")
      ->check(CLI::Range(0.0, 600.0))->capture_default_str();
  app.add_option("--eeprom-size", o.cfg.eeprom_size, "EEPROM bytes")->check(CLI::IsMember({256, 1024}))
      ->capture_default_str();
  app.add_option("--eeprom-seed", o.cfg.eeprom_seed, "seed of the EEPROM's initial content")->capture_default_str();

}

// Puts the fault options under their own heading in the help. Plain values go directly into
// cfg.faults, but the three phase texts and the cookie are kept as text in Options and are parsed
// and checked by read_options.
void add_fault_options(CLI::App& app, Options& o) {
  auto& f = o.cfg.faults;
  const char* faults = "Faults";
  app.add_option("--unplug-at", o.unplug_at,
                 "unplug at a phase, optionally at its Nth occurrence: entry, info, read, crc, erase, write, "
                 "eeprom, run, restart (e.g. write:3)")->group(faults);
  app.add_option("--unplug-after-bytes", f.unplug_after_bytes, "unplug once this many bytes reached the unit")
      ->check(CLI::NonNegativeNumber)->group(faults);
  app.add_option("--replug-after", f.replug_after, "after a fault's unplug, plug in again after this many seconds")
      ->check(CLI::NonNegativeNumber)->group(faults);
  app.add_option("--drop-rate", f.drop_rate, "chance that a UART byte is lost")->check(CLI::Range(0.0, 1.0))
      ->group(faults);
  app.add_option("--corrupt-rate", f.corrupt_rate, "chance that a bit of a UART byte flips")
      ->check(CLI::Range(0.0, 1.0))->group(faults);
  app.add_option("--seed", f.seed, "seed of the UART noise")->capture_default_str()->group(faults);
  app.add_flag("--silent-bootloader", f.silent_bootloader, "the bootloader never announces itself")->group(faults);
  app.add_flag("--unanswered-unlock", f.unanswered_unlock, "the bootloader ignores BOOT_UNLOCK")->group(faults);
  app.add_option("--refuse-write", f.refuse_write, "refuse the first N write requests")
      ->check(CLI::NonNegativeNumber)->group(faults);
  app.add_option("--refuse-erase", f.refuse_erase, "refuse the first N erase requests")
      ->check(CLI::NonNegativeNumber)->group(faults);
  app.add_option("--held-by", o.held_by, "another host holds the converter with this cookie (A,B,C,D)")->group(faults);
  app.add_option("--held-for", f.held_for, "... and gives it back after this many seconds")
      ->check(CLI::NonNegativeNumber)->group(faults);
  // The upper limit is the size of the application area, from the end of the bootloader at 0x600
  // to the end of 64 KiB: 65536 - 1536 = 64000 bytes.
  app.add_option("--stuck-bytes", f.stuck_bytes,
                 "this many flash bytes of the application area (drawn by --seed) keep their value whatever is "
                 "written or erased")
      ->check(CLI::Range(0, 0x10000 - 0x600))->group(faults);
  app.add_flag("--skip-erase", f.skip_erase, "erase requests are confirmed but not done")->group(faults);
  app.add_option("--short-read", f.short_read, "flash and EEPROM read replies come N bytes short, with a valid CRC")
      ->check(CLI::NonNegativeNumber)->group(faults);
  app.add_option("--reset-at", o.reset_at,
                 "the unit resets at a phase (as --unplug-at, e.g. erase or write:3) and its bootloader starts again")
      ->group(faults);
  app.add_option("--pause-at", o.pause_at,
                 "the unit stops at a phase (as --unplug-at, e.g. write:3), its reply held back, until the command "
                 "'continue' on standard input; the log says 'fault: paused at PHASE'")
      ->group(faults);
  app.add_flag("--wrong-opcode-reply", f.wrong_opcode_reply,
               "erase and write replies echo the other one's opcode (with a valid CRC)")->group(faults);
  app.add_option("--crc-reply", f.crc_reply,
                 "how the flash CRC request is answered: high-first (the CRC-16 high byte first), silent (no "
                 "answer) or refused (a refusal); without it, low byte first")
      ->check([](const std::string& how) {
        // An empty value is refused explicitly, so the default order can be had only by leaving
        // the option out.
        return how.empty() || !sim::Faults::valid_crc_reply(how) ? "high-first, silent or refused" : std::string();
      })
      ->group(faults);

}

// The options' texts into the configuration; what is wrong with them, if anything.
std::optional<std::string> read_options(Options& o) {
  auto& cfg = o.cfg;
  auto& f = cfg.faults;
  // The parser does not require any one of the three, since each is optional by itself, so the
  // need for at least one is checked here.
  if (o.socket_path.empty() && o.tcp_text.empty() && o.pty_path.empty())
    return "give --socket PATH, --tcp 127.0.0.1:PORT or --pty PATH";
  if (!o.tcp_text.empty()) {
    o.tcp = communication::sim_socket::parse_tcp_address(o.tcp_text, true);
    if (!o.tcp) return "--tcp wants 127.0.0.1:PORT with PORT 0 to 65535 (loopback only), got " + o.tcp_text;
  }
  if (!o.speed_alias.empty()) {
    // "38400=250000" splits into seen = 38400 and meant = 250000. A second equals sign ends up in
    // the right-hand part, where the full-length check in number refuses it, as it does an empty
    // side; zero and negative speeds fail the last test.
    auto eq = o.speed_alias.find('=');
    int seen = 0, meant = 0;
    auto number = [](std::string_view text, int& out) {
      auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
      return ec == std::errc{} && end == text.data() + text.size() && out > 0;
    };
    if (eq == std::string::npos || !number(std::string_view(o.speed_alias).substr(0, eq), seen) ||
        !number(std::string_view(o.speed_alias).substr(eq + 1), meant))
      return "--test-pty-speed-alias wants SEEN=MEANT in baud, got " + o.speed_alias;
    // Set before start_units makes the pseudo-terminal, so the alias is in place before a host can
    // open it.
    sim::alias_tty_baudrate(seen, meant);
  }
  // Runs for the default text as well, so cfg.bootloader_version is always filled from
  // boot_version and the two agree in the start-up line.
  auto version = parse_version(o.boot_version);
  if (!version) return "--bootloader-version wants MAJOR.MINOR with numbers 0 to 255, got " + o.boot_version;
  cfg.bootloader_version = *version;
  // PHASE or PHASE:N into the fault's phase and occurrence.
  auto phase_option = [](const std::string& option, const std::string& text, std::string& phase,
                         int& count) -> std::optional<std::string> {
    // "write:3" gives colon = 5, phase "write" and count 3. Without a colon, substr up to npos
    // takes the whole text and count keeps the value it had in the configuration.
    auto colon = text.find(':');
    phase = text.substr(0, colon);
    if (!sim::Faults::valid_phase(phase)) return option + ": unknown phase " + phase;
    if (colon == std::string::npos) return std::nullopt;
    std::string_view n = std::string_view(text).substr(colon + 1);
    auto [end, ec] = std::from_chars(n.data(), n.data() + n.size(), count);
    // "write:" leaves an empty number, which from_chars reports as an error; "write:0" and
    // "write:3x" are refused too, because occurrences count from 1 and the number must fill the
    // rest of the text.
    if (ec != std::errc{} || end != n.data() + n.size() || count < 1)
      return option + ": the occurrence after ':' must be a number from 1, got " + std::string(n);
    return std::nullopt;
  };
  // An empty text means the option was not given, and it must skip the phase check so that the
  // fault stays off instead of being reported as an unknown phase.
  if (!o.unplug_at.empty())
    if (auto err = phase_option("--unplug-at", o.unplug_at, f.unplug_at, f.unplug_at_count)) return err;
  if (!o.reset_at.empty())
    if (auto err = phase_option("--reset-at", o.reset_at, f.reset_at, f.reset_at_count)) return err;
  if (!o.pause_at.empty())
    if (auto err = phase_option("--pause-at", o.pause_at, f.pause_at, f.pause_at_count)) return err;
  if (!o.held_by.empty()) {
    // The result is stored first and tested afterwards: parse_cookie returns nullopt for a
    // malformed text, and an error return here keeps that from passing for "no other host".
    f.held_by = parse_cookie(o.held_by);
    if (!f.held_by) return "--held-by wants four numbers 0 to 255 separated by commas, got " + o.held_by;
  }
  if (cfg.echo_baudrate != 0 && cfg.echo_baudrate < 183) return "--echo-baudrate must be 0 or at least 183";
  // The file is read once, before any unit exists. An empty result and a HexError are reported
  // differently: the first as a file that cannot be read, the second with the parser's own
  // message.
  if (!o.flash_in.empty()) {
    try {
      auto dict = intelhex::read_intelhex(o.flash_in);
      if (!dict) return "cannot read " + o.flash_in;
      cfg.flash_in = std::move(*dict);
    } catch (const intelhex::HexError& e) {
      return o.flash_in + ": " + e.what();
    }
  }
  // The output is written only when the simulator ends, so a missing folder is reported now rather
  // than after a whole run. A bare file name has an empty parent path and needs no check.
  if (!o.flash_out.empty()) {
    auto dir = std::filesystem::path(o.flash_out).parent_path();
    std::error_code ec;
    if (!dir.empty() && !std::filesystem::is_directory(dir, ec)) return "--flash-out: no folder " + dir.string();
  }
  return std::nullopt;
}

// The units and what serves them, ended in the reverse order.
struct Served {
  // Declared first and so destroyed last, because the servers and the pseudo-terminal are built on
  // references to these units. The unique_ptr keeps each unit at its address while the vector
  // grows.
  std::vector<std::unique_ptr<sim::Unit>> all;
  std::vector<std::unique_ptr<sim::SocketServer>> servers;
  std::unique_ptr<sim::PtyServer> pty;
};

// Makes the units and serves them; what went wrong, if anything, with
// nothing served. Nothing is said until every socket or the pseudo-terminal
// serves: a socket that cannot be made is the first and only thing said.
std::optional<std::string> start_units(const Options& o, Served& served) {
  const auto& cfg = o.cfg;
  const int units = o.units;
  const bool on_pty = !o.pty_path.empty();
  const std::filesystem::path folder = o.socket_path;
  if (units > 0) {
    // The highest number makes the longest serial: with 12 units the ending "-12" costs three
    // characters, so the base may have at most MAX_SERIAL - 3.
    if (cfg.serial.size() + 1 + std::to_string(units).size() > communication::sim_socket::MAX_SERIAL)
      return fmt::format("--serial: with --units {} at most {} characters", units,
                         communication::sim_socket::MAX_SERIAL - 1 - std::to_string(units).size());
    std::error_code ec;
    // An existing folder is no error here, but parents are not created, so a path with a missing
    // parent ends in the message below.
    std::filesystem::create_directory(folder, ec);
    if (ec || !std::filesystem::is_directory(folder, ec)) return "--socket: cannot use the folder " + o.socket_path;
  }

  std::string what = cfg.echo_peer ? std::string("echo")
                                   : fmt::format("model {} revision {}, bootloader {}, application at {} baud",
                                                 7000 + cfg.hardware_id, cfg.revision, o.boot_version, cfg.app_baudrate);
  // Shared because the units' log functions keep using it after this function returns. A unit may
  // log as soon as it is made, and those lines too wait for the release.
  auto held = std::make_shared<HeldLines>();
  // With only --tcp neither branch speaks: the line that names the unit is then added below, once
  // the server has its address.
  if (units > 0)
    held->say(fmt::format("velmor-unit-sim: {} units, {}, on {}/unit-1.sock ... unit-{}.sock", units, what, o.socket_path, units));
  else if (on_pty || !o.socket_path.empty())
    held->say(fmt::format("velmor-unit-sim: {} on {}", what, on_pty ? o.pty_path : o.socket_path));
  if (!o.speed_alias.empty())
    held->say("velmor-unit-sim: test only: a host speed of " + o.speed_alias.substr(0, o.speed_alias.find('=')) +
              " baud on the pseudo-terminal counts as " + o.speed_alias.substr(o.speed_alias.find('=') + 1));

  // Several units each get their own serial number, socket and log prefix; the
  // rest of the configuration, faults included, is the same for all. On a
  // pseudo-terminal the unit has power from the start, as nobody has to plug
  // in a converter.
  auto& all = served.all;
  auto& servers = served.servers;
  // Without --units the loop still runs once, and that unit keeps the plain serial and the path
  // given with --socket.
  for (int i = 1; i <= std::max(units, 1); ++i) {
    // Each unit starts from a copy, so the serial and log function set below do not leak into the
    // next one.
    sim::UnitConfig one = cfg;
    std::string path = o.socket_path;
    if (units > 0) {
      one.serial = fmt::format("{}-{}", cfg.serial, i);
      path = (folder / fmt::format("unit-{}.sock", i)).string();
      one.log = [held, prefix = fmt::format("unit-{} ", i)](const std::string& line) { held->say(prefix + line); };
      held->say(fmt::format("velmor-unit-sim: unit-{} serial {} on {}", i, one.serial, path));
    } else {
      one.log = [held](const std::string& line) { held->say(line); };
    }
    all.push_back(std::make_unique<sim::Unit>(one));
    std::string why;
    if (on_pty) {
      served.pty = std::make_unique<sim::PtyServer>(*all.back(), o.pty_path);
      if (!served.pty->serving()) why = served.pty->error();
    } else {
      if (!path.empty()) {
        servers.push_back(std::make_unique<sim::SocketServer>(*all.back(), path));
        if (!servers.back()->listening()) why = servers.back()->error();
      }
      // A failed socket skips the TCP server, so the first failure is the one reported. Both
      // servers refer to the same unit.
      if (o.tcp && why.empty()) {
        servers.push_back(std::make_unique<sim::SocketServer>(*all.back(), *o.tcp));
        // The address is asked from the server, not taken from the option, since with port 0 the
        // actual port is known only once it listens.
        if (!servers.back()->listening())
          why = servers.back()->error();
        else
          held->say(fmt::format("velmor-unit-sim: {}{} on {}", o.socket_path.empty() ? "" : "also ",
                                o.socket_path.empty() ? what : "serving", servers.back()->address()));
      }
    }
    // One failure undoes the units already served as well. What serves them goes first, since it
    // refers to the units, and returning without release() discards the kept lines.
    if (!why.empty()) {
      served.pty.reset();
      servers.clear();
      all.clear();
      return why;
    }
  }
  held->release();
  return std::nullopt;
}

// The commands on standard input, on a thread of their own. With several
// units a command may name one by its number ("2 unplug"); without a number
// it goes to every unit.
std::unique_ptr<sim::LineReader> read_commands(std::vector<std::unique_ptr<sim::Unit>>& all, bool on_pty) {
  // The reader's callback holds a reference to the vector of units, so the reader must be ended
  // before the units are. main does this by resetting it first.
  return std::make_unique<sim::LineReader>(
      STDIN_FILENO,
      [&all, on_pty](const std::string& line) {
        std::size_t first = 0, last = all.size();
        std::string_view text = line;
        // With a single unit a leading number is not taken off, so the whole line goes to
        // run_world_command as it was typed.
        if (all.size() > 1) {
          std::size_t digits = 0;
          while (digits < text.size() && std::isdigit(static_cast<unsigned char>(text[digits]))) ++digits;
          // Only digits followed by a space count as a unit number; otherwise the line is passed
          // unchanged to all units.
          if (digits > 0 && digits < text.size() && text[digits] == ' ') {
            const std::size_t n = std::stoul(std::string(text.substr(0, digits)));
            if (n < 1 || n > all.size()) {
              say(fmt::format("velmor-unit-sim: no unit {}", n));
              return;
            }
            // Units are numbered from 1 and the vector from 0: "2 unplug" gives first = 1 and last
            // = 2, so the loop below runs for that unit alone, with "unplug" as its text.
            first = n - 1;
            last = n;
            text.remove_prefix(digits + 1);
          }
        }
        for (std::size_t i = first; i < last; ++i) {
          std::string answer = sim::run_world_command(*all[i], text, on_pty);
          // An empty answer prints nothing. With several units each answer names its unit, as one
          // command may bring several answers.
          if (!answer.empty())
            say(all.size() > 1 ? fmt::format("velmor-unit-sim: unit-{} {}", i + 1, answer) : "velmor-unit-sim: " + answer);
        }
      },
      [](const std::string& note) { say("velmor-unit-sim: " + note); });
}

// The failure said on standard error, and the exit status it gives.
int fail(const std::string& why) {
  std::fprintf(stderr, "velmor-unit-sim: %s\n", why.c_str());
  return 2;
}

// Each unit's flash into --flash-out; with several units, out.hex becomes
// out-1.hex, out-2.hex, ... The exit status: 2 when a file could not be written.
int write_flash(const Options& o, const std::vector<std::unique_ptr<sim::Unit>>& all) {
  int status = 0;
  // The test for an empty flash_out sits in the loop condition, so without the option nothing is
  // written and the status stays 0.
  for (std::size_t i = 0; i < all.size() && !o.flash_out.empty(); ++i) {
    std::filesystem::path out = o.flash_out;
    // Tests the option rather than the number of units, so --units 1 also writes out-1.hex,
    // matching its unit-1.sock. The stem "out", the number and the extension ".hex" are put
    // together again in the same folder.
    if (o.units > 0)
      out.replace_filename(fmt::format("{}-{}{}", out.stem().string(), i + 1, out.extension().string()));
    // A failure is noted in status and the loop goes on, so the other units' files are still
    // written.
    if (write_atomically(out.string(), intelhex::write_intelhex(all[i]->flash_dict())))
      say("velmor-unit-sim: flash written to " + out.string());
    else
      status = fail("cannot write " + out.string());
  }
  return status;
}

}  // namespace

// Parses and checks the options, blocks the stop signals, starts the units and the command reader,
// then waits for a signal and takes everything down in a fixed order. The exit status is 2 when
// the options are wrong, the start fails or a flash file cannot be written.
int main(int argc, char** argv) {
  CLI::App app{"A simulated Velmor unit (converter, bootloader, application, modem) served on a local socket\n"
               "or a loopback TCP port, or with its UART on a pseudo-terminal. Run the tools against it with\n"
               "VELMOR_SIMULATOR=<socket path> or VELMOR_SIMULATOR=tcp:127.0.0.1:<port>, or open the\n"
               "pseudo-terminal as a serial port.\n"
               "Standard input takes one command a line: unplug, plug, power-cycle, say TEXT (the\n"
               "application prints TEXT as a line), flood N (it prints N lines as fast as its UART allows),\n"
               "continue (a unit held by --pause-at goes on), poke-flash ADDR VALUE (one flash byte changes behind\n"
               "the host's back, as an application writing its own flash would; 0x hexadecimal or decimal).",
               "velmor-unit-sim"};
  app.set_version_flag("--version", "velmor-unit-sim " VELMOR_VERSION);
  Options options;
  add_serving_options(app, options);
  add_unit_options(app, options);
  add_fault_options(app, options);
  // The macro returns from main by itself on a parse error, and also after --help or --version, so
  // nothing below runs in those cases.
  CLI11_PARSE(app, argc, argv);
  if (auto why = read_options(options)) return fail(*why);

  // The signals are taken by sigwait below; every thread started from here on has them blocked.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  // A new thread inherits the mask, so this has to come before start_units. With a thread that
  // left them unblocked, SIGINT or SIGTERM could take its default action there and end the process
  // before the flash is written.
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  ::signal(SIGPIPE, SIG_IGN);
  // Started in the background, reading the terminal fails instead of stopping the whole simulator.
  ::signal(SIGTTIN, SIG_IGN);

  Served served;
  // On failure start_units has already emptied served, so returning here leaves nothing running.
  if (auto why = start_units(options, served)) return fail(*why);
  auto commands = read_commands(served.all, !options.pty_path.empty());

  int sig = 0;
  // sigwait returns 0 once it has taken a signal; a nonzero result is an error and the wait is
  // repeated. The threads made above do all the work meanwhile.
  while (sigwait(&stop_signals, &sig) != 0) {
  }
  say(fmt::format("velmor-unit-sim: ending on {}", sig == SIGINT ? "SIGINT" : "SIGTERM"));
  // The command reader goes first because it uses the units, then the servers and the
  // pseudo-terminal, so neither commands nor hosts can reach a unit while its flash is being
  // saved. The units must still exist for write_flash and are destroyed after it.
  commands.reset();
  served.servers.clear();
  served.pty.reset();
  const int status = write_flash(options, served.all);
  served.all.clear();
  return status;
}
