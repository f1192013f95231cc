// velmor-unit-sim: a simulated Velmor unit whose converter is served on a
// local socket, so that the real programs run against it without hardware
// (VELMOR_SIMULATOR=<socket path>).
#include <signal.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include <charconv>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

#include "image/intelhex.h"
#include "sim/unit.h"
#include "util/version.h"

namespace {

std::optional<int> parse_byte(std::string_view s) {
  int v = -1;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc{} || end != s.data() + s.size() || v < 0 || v > 255) return std::nullopt;
  return v;
}

// "2.2" -> 0x0202, "3.255" -> 0x03FF.
std::optional<int> parse_version(const std::string& s) {
  auto dot = s.find('.');
  if (dot == std::string::npos) return std::nullopt;
  auto major = parse_byte(std::string_view(s).substr(0, dot));
  auto minor = parse_byte(std::string_view(s).substr(dot + 1));
  if (!major || !minor) return std::nullopt;
  return *major << 8 | *minor;
}

// Four byte values separated by commas or dots.
std::optional<sim::Cookie> parse_cookie(const std::string& s) {
  sim::Cookie c{};
  std::size_t pos = 0;
  for (int i = 0; i < 4; ++i) {
    std::size_t next = s.find_first_of(",.", pos);
    if ((i < 3) != (next != std::string::npos)) return std::nullopt;
    auto v = parse_byte(std::string_view(s).substr(pos, next == std::string::npos ? std::string::npos : next - pos));
    if (!v) return std::nullopt;
    c[i] = static_cast<std::uint8_t>(*v);
    pos = next + 1;
  }
  return c;
}

void say(const std::string& line) {
  std::fputs(line.c_str(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// Written next to the target and renamed over it, so that a reader never sees half a file.
bool write_atomically(const std::string& path, const std::string& text) {
  std::string tmp = fmt::format("{}.tmp{}", path, ::getpid());
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << text;
    out.flush();
    if (!out) {
      std::filesystem::remove(tmp);
      return false;
    }
  }
  std::error_code ec;
  std::filesystem::rename(tmp, path, ec);
  if (ec) std::filesystem::remove(tmp);
  return !ec;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"A simulated Velmor unit (converter, bootloader, application, modem) served on a local socket.\n"
               "Run the tools against it with VELMOR_SIMULATOR=<socket path>."};
  app.set_version_flag("--version", "velmor-unit-sim " VELMOR_VERSION);
  sim::UnitConfig cfg;
  std::string socket_path, flash_in, flash_out, boot_version = "2.2", unplug_at, held_by;
  app.add_option("--socket", socket_path, "Unix-domain socket to serve the converter on")->required();
  app.add_option("--hardware-id", cfg.hardware_id, "hardware id byte (model = 7000 + id)")
      ->check(CLI::Range(0, 255))->capture_default_str();
  app.add_option("--revision", cfg.revision, "hardware revision")->check(CLI::Range(0, 255))->capture_default_str();
  app.add_option("--bootloader-version", boot_version, "bootloader version MAJOR.MINOR (2.2, 3.1, 3.255, ...)")
      ->capture_default_str();
  app.add_option("--device-id", cfg.device_id, "device id in the information record")
      ->check(CLI::Range(0, 0xFFFF))->capture_default_str();
  app.add_option("--app-baudrate", cfg.app_baudrate, "the application's UART speed")
      ->check(CLI::Range(183, 3000000))->capture_default_str();
  app.add_option("--flash-in", flash_in, "Intel HEX file laid into flash at the start")->check(CLI::ExistingFile);
  app.add_option("--flash-out", flash_out, "Intel HEX file the flash is written to when the simulator ends");
  app.add_flag("--running", cfg.running, "start already running the application");
  app.add_flag("--echo", cfg.echo_peer, "a plain echo on the UART in place of bootloader and application");
  app.add_option("--echo-baudrate", cfg.echo_baudrate, "the echo's speed; 0 loops back at the converter's speed")
      ->check(CLI::Range(0, 3000000))->capture_default_str();
  app.add_option("--erase-time", cfg.block_erase_time, "seconds per 64-byte block erased")
      ->check(CLI::Range(0.0, 1.0))->capture_default_str();
  app.add_option("--write-time", cfg.block_write_time, "seconds per 64-byte block written")
      ->check(CLI::Range(0.0, 1.0))->capture_default_str();
  app.add_option("--start-window", cfg.start_window, "seconds the bootloader waits for the unlock after starting")
      ->check(CLI::Range(0.0, 600.0))->capture_default_str();
  app.add_option("--eeprom-size", cfg.eeprom_size, "EEPROM bytes")->check(CLI::IsMember({256, 1024}))
      ->capture_default_str();
  app.add_option("--eeprom-seed", cfg.eeprom_seed, "seed of the EEPROM's initial content")->capture_default_str();

  auto& f = cfg.faults;
  const char* faults = "Faults";
  app.add_option("--unplug-at", unplug_at,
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
  app.add_option("--held-by", held_by, "another host holds the converter with this cookie (A,B,C,D)")->group(faults);
  app.add_option("--held-for", f.held_for, "... and gives it back after this many seconds")
      ->check(CLI::NonNegativeNumber)->group(faults);

  CLI11_PARSE(app, argc, argv);

  auto fail = [](const std::string& why) {
    std::fprintf(stderr, "velmor-unit-sim: %s\n", why.c_str());
    return 2;
  };
  auto version = parse_version(boot_version);
  if (!version) return fail("--bootloader-version wants MAJOR.MINOR with numbers 0 to 255, got " + boot_version);
  cfg.bootloader_version = *version;
  if (!unplug_at.empty()) {
    auto colon = unplug_at.find(':');
    f.unplug_at = unplug_at.substr(0, colon);
    if (!sim::Faults::valid_phase(f.unplug_at)) return fail("--unplug-at: unknown phase " + f.unplug_at);
    if (colon != std::string::npos) {
      std::string_view n = std::string_view(unplug_at).substr(colon + 1);
      auto [end, ec] = std::from_chars(n.data(), n.data() + n.size(), f.unplug_at_count);
      if (ec != std::errc{} || end != n.data() + n.size() || f.unplug_at_count < 1)
        return fail("--unplug-at: the occurrence after ':' must be a number from 1, got " + std::string(n));
    }
  }
  if (!held_by.empty()) {
    f.held_by = parse_cookie(held_by);
    if (!f.held_by) return fail("--held-by wants four numbers 0 to 255 separated by commas, got " + held_by);
  }
  if (cfg.echo_baudrate != 0 && cfg.echo_baudrate < 183) return fail("--echo-baudrate must be 0 or at least 183");
  if (!flash_in.empty()) {
    try {
      auto dict = intelhex::read_intelhex(flash_in);
      if (!dict) return fail("cannot read " + flash_in);
      cfg.flash_in = std::move(*dict);
    } catch (const intelhex::HexError& e) {
      return fail(flash_in + ": " + e.what());
    }
  }
  if (!flash_out.empty()) {
    auto dir = std::filesystem::path(flash_out).parent_path();
    std::error_code ec;
    if (!dir.empty() && !std::filesystem::is_directory(dir, ec)) return fail("--flash-out: no folder " + dir.string());
  }

  // The signals are taken by sigwait below; every thread started from here on has them blocked.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  ::signal(SIGPIPE, SIG_IGN);

  cfg.log = say;
  say(fmt::format("velmor-unit-sim: {} on {}", cfg.echo_peer ? std::string("echo")
                                                             : fmt::format("model {} revision {}, bootloader {}, "
                                                                           "application at {} baud",
                                                                           7000 + cfg.hardware_id, cfg.revision,
                                                                           boot_version, cfg.app_baudrate),
                  socket_path));
  auto unit = std::make_unique<sim::Unit>(cfg);
  auto server = std::make_unique<sim::SocketServer>(*unit, socket_path);
  if (!server->listening()) {
    std::string why = server->error();
    server.reset();
    unit.reset();
    return fail(why);
  }

  int sig = 0;
  while (sigwait(&stop_signals, &sig) != 0) {
  }
  say(fmt::format("velmor-unit-sim: ending on {}", sig == SIGINT ? "SIGINT" : "SIGTERM"));
  server.reset();
  int status = 0;
  if (!flash_out.empty()) {
    if (write_atomically(flash_out, intelhex::write_intelhex(unit->flash_dict())))
      say("velmor-unit-sim: flash written to " + flash_out);
    else
      status = fail("cannot write " + flash_out);
  }
  unit.reset();
  return status;
}
