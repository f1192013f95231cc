#include "sim/firmware.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <map>

#include "image/image.h"
#include "protocol/bootloader.h"
#include "protocol/crc16.h"
#include "protocol/frame.h"
#include "protocol/handshake.h"

namespace sim {
namespace {

using protocol::FLASH_BLOCK;
// The largest request is a write of 255 blocks; anything longer is noise.
constexpr std::size_t MAX_FRAME = 6 + protocol::MAX_BLOCKS * FLASH_BLOCK + 2 + 64;
// The bootloader's answer to BOOT_UNLOCK: the host only needs a character.
constexpr std::string_view UNLOCK_ANSWER = "OK\r\n";
// A refused erase or write answers with this byte in place of the opcode.
constexpr std::uint8_t REFUSED = 0x15;
// How long a reset takes before the bootloader runs again.
constexpr double RESET_TIME = 0.05;
constexpr double MODEM_LATENCY = 0.03;
constexpr std::string_view MODEM_MODEL = "LE910C4-EU";
// A flood keeps this many bytes waiting on the transmitter, so the line never
// idles between lines, and tops them up each time half of them have left.
constexpr std::size_t FLOOD_AHEAD = 160;

bool ends_with(const std::string& s, std::string_view tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

void keep_tail(std::string& tail, std::uint8_t byte) {
  tail.push_back(static_cast<char>(byte));
  if (tail.size() > 8) tail.erase(0, tail.size() - 8);
}

// One burst of the application's own debug output, as one pass of its main
// loop prints it. Most lines end in CR LF; the modem driver's echo ends some
// with a lone CR or LF, and a sensor's raw byte or the modem's power-up noise
// now and then lies outside the printable set. Every filter word of the
// developer console shows up within one round of eight bursts.
std::string debug_burst(long tick, int uptime) {
  auto vary = [tick](int base, int spread) { return base + static_cast<int>(tick % spread); };
  switch (tick % 8) {
    case 0:
      return fmt::format("DBG uptime={} free={}\r\nADC: {} {} {}\r\n", uptime, vary(1830, 7), vary(500, 13),
                         vary(310, 5), vary(288, 3));
    case 1: return "AT+CSQ\r\n+CSQ: 17,99\r\nOK\r\n";
    case 2:
      return fmt::format("Int: {} door={}\nThermostat: 21.{}C set 22.0C\r\n", vary(0, 4),
                         tick % 16 < 8 ? "closed" : "open", vary(0, 10));
    case 3: return fmt::format("AT#SI=1\r\n#SI: 1,{},{},0,0\r", vary(120, 40), vary(340, 60));
    case 4:
      return "AT+CMGL=\"REC UNREAD\"\r\n+CMGL: 1,\"REC UNREAD\",\"+4791234567\",,\"24/01/31,14:05:09+04\"\r\n"
             "SMS command #3*1 from Velmor service\r\nOK\r\n";
    case 5: return fmt::format("AT#SSEND=1,{}\r\nAT#SS\r\nAT#SRECV=1,64\r\n", vary(20, 9));
    case 6: return fmt::format("ir_send Sanyo 0x1FE48B7\r\nTemp: 21.{}\xB0\x43\r\n", vary(0, 10));
    default: {
      std::string noise = "Modem: ";
      noise += '\0';
      noise += "\xFF ready\r\n";
      return fmt::format("DBG uptime={} CSQ: 17,99\r\n", uptime) + noise;
    }
  }
}

}  // namespace

bool Faults::valid_phase(std::string_view phase) {
  static constexpr std::string_view phases[] = {"entry", "info",   "read", "crc",    "erase",
                                                "write", "eeprom", "run",  "restart"};
  return std::find(std::begin(phases), std::end(phases), phase) != std::end(phases);
}

bool Faults::valid_crc_reply(std::string_view how) {
  return how.empty() || how == "high-first" || how == "silent" || how == "refused";
}

Firmware::Firmware(UartSide& side) : side_(side), cfg_(side.config()), start_in_app_(cfg_.running) {}

void Firmware::power_on() {
  power_on_reset_ = true;
  if (start_in_app_) {
    // Configured as already running: the bootloader's start lies in the past.
    start_in_app_ = false;
    start_application();
    return;
  }
  boot_start("power up");
}

void Firmware::power_off() {
  held_ = nullptr;
  mode_ = Mode::off;
  decoder_.reset();
  requests_.clear();
  busy_ = false;
  rebooting_ = false;
}

void Firmware::on_byte(std::uint8_t byte) {
  switch (mode_) {
    case Mode::boot: boot_byte(byte); break;
    case Mode::programming: frame_byte(byte); break;
    case Mode::app: app_byte(byte); break;
    case Mode::relay: relay_byte(byte); break;
    case Mode::off: break;
  }
}

// ---- bootloader ------------------------------------------------------------

void Firmware::boot_start(std::string_view why) {
  side_.reset();
  held_ = nullptr;
  mode_ = Mode::boot;
  side_.set_state(State::bootloader);
  side_.set_baudrate(protocol::BOOTLOADER_BAUDRATE);
  tail_.clear();
  decoder_.reset();
  requests_.clear();
  busy_ = false;
  rebooting_ = false;
  silence_logged_ = false;
  side_.log(fmt::format("bootloader started ({})", why));
  announce();
  side_.after(cfg_.start_window, [this] { window_over(); });
}

void Firmware::announce() {
  if (cfg_.faults.silent_bootloader) {
    if (!silence_logged_) side_.log("fault: the bootloader keeps its announcement to itself");
    silence_logged_ = true;
    return;
  }
  side_.send(handshake::BOOT_ANNOUNCE);
  ++side_.counters().announces;
}

void Firmware::window_over() {
  if (mode_ != Mode::boot) return;
  if (app_present()) {
    side_.log("no unlock in the start window: starting the application");
    start_application();
  } else {
    side_.log("no application at 0x600: staying in the bootloader");
  }
}

bool Firmware::app_present() const {
  const auto& flash = side_.memory().flash;
  return std::any_of(flash.begin() + image::APP_START, flash.begin() + image::APP_START + 4,
                     [](std::uint8_t b) { return b != image::ERASED; });
}

void Firmware::jump_to_application() {
  if (app_present()) {
    start_application();
    return;
  }
  // Erased flash runs through to the end of memory and the unit resets.
  side_.log("run: no application at 0x600, the unit resets");
  boot_start("reset");
}

void Firmware::boot_byte(std::uint8_t byte) {
  keep_tail(tail_, byte);
  if (byte == handshake::POKE[0]) {
    announce();
    return;
  }
  if (!ends_with(tail_, handshake::BOOT_UNLOCK)) return;
  tail_.clear();
  if (cfg_.faults.unanswered_unlock) {
    side_.log("fault: BOOT_UNLOCK left unanswered");
    return;
  }
  if (pause_fault("entry", [this] { unlock(); })) return;
  unlock();
}

void Firmware::unlock() {
  if (unplug_fault("entry") || reset_fault("entry")) return;
  bool again = mode_ == Mode::programming;
  mode_ = Mode::programming;
  side_.set_state(State::programming);
  ++side_.counters().unlocks;
  side_.log(again ? "entry: unlocked again" : "entry: unlocked, programming mode");
  side_.send(UNLOCK_ANSWER);
}

void Firmware::frame_byte(std::uint8_t byte) {
  if (decoder_.status() == protocol::FrameDecoder::Status::idle) {
    if (byte != protocol::STX) {
      // Between frames the poke and the unlock still work, so that a host
      // that lost track of the bootloader can enter it again.
      boot_byte(byte);
      return;
    }
    tail_.clear();
  }
  decoder_.feed(byte);
  if (decoder_.complete()) {
    frame_done();
    decoder_.reset();
  } else if (decoder_.body().size() > MAX_FRAME) {
    decoder_.reset();
    ++side_.counters().bad_frames;
    side_.log("request too long, dropped");
  }
}

void Firmware::frame_done() {
  const auto& body = decoder_.body();
  if (body.size() < 3) {
    ++side_.counters().bad_frames;
    side_.log(fmt::format("request of {} bytes ignored", body.size()));
    return;
  }
  auto payload = protocol::strip_crc(body);
  if (!payload) {
    ++side_.counters().bad_frames;
    side_.log(fmt::format("request 0x{:02x} with a bad CRC ignored", body[0]));
    return;
  }
  ++side_.counters().requests[payload->front()];
  requests_.push_back(std::move(*payload));
  next_request();
}

void Firmware::next_request() {
  while (!busy_ && mode_ == Mode::programming && !requests_.empty()) {
    Bytes p = std::move(requests_.front());
    requests_.pop_front();
    execute(p);
  }
}

void Firmware::reply(const Bytes& payload) { side_.send(protocol::encode_frame(payload)); }

bool Firmware::unplug_fault(std::string_view phase) {
  const auto& f = cfg_.faults;
  if (unplug_fired_ || f.unplug_at != phase) return false;
  if (++phase_seen_ < f.unplug_at_count) return false;
  unplug_fired_ = true;
  side_.log(fmt::format("fault: unplugged at {} ({})", phase, phase_seen_));
  side_.unplug();
  return true;
}

// The microcontroller resets: what it was doing is lost, and after the reset
// time the bootloader starts again and announces itself.
bool Firmware::reset_fault(std::string_view phase) {
  const auto& f = cfg_.faults;
  if (reset_fired_ || f.reset_at != phase) return false;
  if (++reset_seen_ < f.reset_at_count) return false;
  reset_fired_ = true;
  side_.log(fmt::format("fault: reset at {} ({})", phase, reset_seen_));
  side_.reset();
  mode_ = Mode::off;
  decoder_.reset();
  requests_.clear();
  busy_ = false;
  side_.after(RESET_TIME, [this] { boot_start("reset"); });
  return true;
}

bool Firmware::phase_fault(std::string_view phase) { return unplug_fault(phase) || reset_fault(phase); }

// The unit stalls at the phase: `go_on` is what it would have done, and it
// waits for resume(). Nothing else changes, so the host sees a unit that is
// slow to answer and nothing more.
bool Firmware::pause_fault(std::string_view phase, std::function<void()> go_on) {
  const auto& f = cfg_.faults;
  if (pause_fired_ || f.pause_at != phase) return false;
  if (++pause_seen_ < f.pause_at_count) return false;
  pause_fired_ = true;
  paused_at_ = phase;
  held_ = std::move(go_on);
  side_.log(fmt::format("fault: paused at {} ({}) until 'continue'", phase, pause_seen_));
  return true;
}

bool Firmware::resume() {
  if (!held_) return false;
  side_.log(fmt::format("fault: going on from {}", paused_at_));
  auto go_on = std::move(held_);
  held_ = nullptr;
  go_on();
  return true;
}

// One flash byte takes a new value as the chip's cells would, unless it is
// stuck (a fault); false when a stuck byte kept a value that should change.
bool Firmware::flash_set(std::uint32_t address, std::uint8_t value) {
  auto& mem = side_.memory();
  if (!mem.stuck.empty() && mem.stuck[address]) return mem.flash[address] == value;
  mem.flash[address] = value;
  return true;
}

void Firmware::log_stuck(std::string_view what, const std::vector<std::uint32_t>& kept) {
  if (kept.empty()) return;
  std::string list;
  for (std::size_t i = 0; i < kept.size() && i < 8; ++i) list += fmt::format(" 0x{:04x}", kept[i]);
  side_.log(fmt::format("fault: {} left {} stuck byte{} unchanged:{}{}", what, kept.size(), kept.size() == 1 ? "" : "s",
                        list, kept.size() > 8 ? " ..." : ""));
}

// The reply to an erase or write that has been carried out.
void Firmware::confirm(std::uint8_t op) {
  if (cfg_.faults.wrong_opcode_reply) {
    std::uint8_t other = op == protocol::OP_ERASE_FLASH ? protocol::OP_WRITE_FLASH : protocol::OP_ERASE_FLASH;
    side_.log(fmt::format("fault: reply to 0x{:02x} echoes 0x{:02x}", op, other));
    op = other;
  }
  reply({op});
}

// A read reply cut short by the fault, CRC and all.
void Firmware::read_reply(Bytes data) {
  const auto short_by = static_cast<std::size_t>(std::max(0, cfg_.faults.short_read));
  if (short_by > 0) {
    std::size_t keep = data.size() > short_by ? data.size() - short_by : 0;
    side_.log(fmt::format("fault: read reply of {} bytes sent with {}", data.size(), keep));
    data.resize(keep);
  }
  reply(data);
}

// One request, by its opcode. A request whose parameters do not parse is
// ignored, as is an opcode the bootloader does not know.
void Firmware::execute(const Bytes& p) {
  const std::uint8_t op = p[0];
  auto req = protocol::parse_request(p);
  const bool needs_parameters = op == protocol::OP_READ_FLASH || op == protocol::OP_READ_FLASH_CRC ||
                                op == protocol::OP_ERASE_FLASH || op == protocol::OP_WRITE_FLASH ||
                                op == protocol::OP_READ_EEPROM;
  if (needs_parameters && !req) {
    side_.log(fmt::format("request 0x{:02x} of {} bytes is malformed, ignored", op, p.size()));
    return;
  }
  switch (op) {
    case protocol::OP_READ_INFO: return read_info(p);
    case protocol::OP_READ_FLASH: return read_flash(p, *req);
    case protocol::OP_READ_FLASH_CRC: return flash_crc(p, *req);
    case protocol::OP_ERASE_FLASH: return erase_flash(p, *req);
    case protocol::OP_WRITE_FLASH: return write_flash(p, std::move(*req));
    case protocol::OP_READ_EEPROM: return read_eeprom(p, *req);
    case protocol::OP_RUN_APPLICATION: return run_application(p);
    default: side_.log(fmt::format("request 0x{:02x} unknown, ignored", op));
  }
}

// The faults that strike a request at its phase. A paused request keeps the
// ones behind it waiting, as a slow erase or write would, and is carried out
// whole on 'continue'.
bool Firmware::request_fault(std::string_view phase, const Bytes& p) {
  if (pause_fault(phase, [this, p] {
        busy_ = false;
        execute(p);
        next_request();
      })) {
    busy_ = true;
    return true;
  }
  return phase_fault(phase);
}

// A request the bootloader turns down: the refusal byte and the opcode.
void Firmware::refuse(std::uint8_t op, std::string_view what) {
  side_.log(fmt::format("fault: {} refused", what));
  reply({REFUSED, op});
}

void Firmware::read_info(const Bytes& p) {
  if (request_fault("info", p)) return;
  side_.log("request 0x00 information");
  protocol::BootloaderInfo info;
  info.bootbytes = static_cast<std::uint16_t>(protocol::APP_START);
  info.version = static_cast<std::uint16_t>(cfg_.bootloader_version);
  info.hardwareid = static_cast<std::uint8_t>(cfg_.hardware_id);
  info.revisionid = static_cast<std::uint8_t>(cfg_.revision);
  info.deviceid = static_cast<std::uint16_t>(cfg_.device_id);
  reply(protocol::encode_info(info));
}

void Firmware::read_flash(const Bytes& p, const protocol::Request& req) {
  if (request_fault("read", p)) return;
  side_.log(fmt::format("request 0x{:02x} read flash 0x{:06x} {} bytes", protocol::OP_READ_FLASH, req.address,
                        req.count));
  const auto& flash = side_.memory().flash;
  Bytes data(req.count);
  for (std::size_t i = 0; i < data.size(); ++i) {
    const std::uint32_t a = req.address + static_cast<std::uint32_t>(i);
    data[i] = a < image::MEMORY_SIZE ? flash[a] : 0x00;  // nothing answers above 64 KB
  }
  read_reply(std::move(data));
}

void Firmware::flash_crc(const Bytes& p, const protocol::Request& req) {
  const std::uint8_t op = protocol::OP_READ_FLASH_CRC;
  if (request_fault("crc", p)) return;
  side_.log(fmt::format("request 0x{:02x} flash crc 0x{:06x} {} bytes", op, req.address, req.count));
  const auto& how = cfg_.faults.crc_reply;
  if (how == "silent") {
    side_.log("fault: flash crc request left unanswered");
    return;
  }
  if (how == "refused") return refuse(op, "flash crc request");
  // The bootloader reads and sums the bytes one by one before it answers,
  // and takes no other request meanwhile; the flash it sums is the flash
  // as it is when it is done.
  busy_ = true;
  side_.after(req.count * cfg_.crc_byte_time, [this, address = req.address, count = req.count] {
    const auto& flash = side_.memory().flash;
    Bytes data(count);
    for (std::size_t i = 0; i < data.size(); ++i) {
      const std::uint64_t a = std::uint64_t{address} + i;
      data[i] = a < image::MEMORY_SIZE ? flash[a] : 0x00;
    }
    const std::uint16_t c = crc16::crc16_value(data);
    const auto low = static_cast<std::uint8_t>(c & 0xFF), high = static_cast<std::uint8_t>(c >> 8);
    busy_ = false;
    if (cfg_.faults.crc_reply == "high-first") {
      side_.log("fault: flash crc sent high byte first");
      reply({high, low});
    } else {
      reply({low, high});
    }
    next_request();
  });
}

void Firmware::erase_flash(const Bytes& p, const protocol::Request& req) {
  if (request_fault("erase", p)) return;
  const std::uint32_t end = req.address;
  const unsigned blocks = req.count;
  side_.log(fmt::format("request 0x03 erase end=0x{:06x} blocks={}", end, blocks));
  if (refused_erases_ < cfg_.faults.refuse_erase) {
    ++refused_erases_;
    return refuse(protocol::OP_ERASE_FLASH, "erase");
  }
  busy_ = true;
  side_.after(blocks * cfg_.block_erase_time, [this, end, blocks] {
    if (cfg_.faults.skip_erase) {
      side_.log("fault: erase confirmed but not done");
    } else {
      // The blocks counted back from the one that holds the end address;
      // the bootloader's own blocks and anything above 64 KB are left alone.
      std::vector<std::uint32_t> kept;
      long long last = static_cast<long long>(end) & ~static_cast<long long>(FLASH_BLOCK - 1);
      for (unsigned k = 0; k < blocks; ++k) {
        long long blk = last - static_cast<long long>(k) * static_cast<long long>(FLASH_BLOCK);
        if (blk < protocol::APP_START || blk >= static_cast<long long>(image::MEMORY_SIZE)) continue;
        for (auto a = static_cast<std::uint32_t>(blk); a < blk + static_cast<long long>(FLASH_BLOCK); ++a)
          if (!flash_set(a, image::ERASED)) kept.push_back(a);
      }
      std::sort(kept.begin(), kept.end());
      log_stuck("erase", kept);
    }
    busy_ = false;
    confirm(protocol::OP_ERASE_FLASH);
    next_request();
  });
}

void Firmware::write_flash(const Bytes& p, protocol::Request req) {
  if (request_fault("write", p)) return;
  const std::uint32_t a = req.address;
  side_.log(fmt::format("request 0x04 write 0x{:06x} blocks={}", a, req.count));
  if (refused_writes_ < cfg_.faults.refuse_write) {
    ++refused_writes_;
    return refuse(protocol::OP_WRITE_FLASH, "write");
  }
  busy_ = true;
  side_.after(req.count * cfg_.block_write_time, [this, a, data = std::move(req.data)] {
    // Programming only clears bits: over unerased flash the old bits stay.
    std::vector<std::uint32_t> kept;
    for (std::size_t i = 0; i < data.size(); ++i) {
      std::uint64_t addr = std::uint64_t{a} + i;
      if (addr < protocol::APP_START || addr >= image::MEMORY_SIZE) continue;
      auto at = static_cast<std::uint32_t>(addr);
      if (!flash_set(at, side_.memory().flash[at] & data[i])) kept.push_back(at);
    }
    log_stuck("write", kept);
    busy_ = false;
    confirm(protocol::OP_WRITE_FLASH);
    next_request();
  });
}

void Firmware::read_eeprom(const Bytes& p, const protocol::Request& req) {
  if (request_fault("eeprom", p)) return;
  side_.log(fmt::format("request 0x05 read eeprom 0x{:04x} {} bytes", req.address, req.count));
  const auto& ee = side_.memory().eeprom;
  Bytes data(req.count);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = ee[(req.address + i) % ee.size()];  // the address register wraps
  read_reply(std::move(data));
}

void Firmware::run_application(const Bytes& p) {
  if (request_fault("run", p)) return;
  side_.log("request 0x08 run application");
  jump_to_application();
}

// ---- application -----------------------------------------------------------

void Firmware::start_application() {
  held_ = nullptr;
  mode_ = Mode::app;
  side_.set_state(State::application);
  side_.set_baudrate(cfg_.app_baudrate);
  ++side_.counters().app_starts;
  tail_.clear();
  announced_ = false;
  echo_ = false;
  caret_ = false;
  carets_ = 0;
  rebooting_ = false;
  modem_line_.clear();
  ticks_ = 0;
  flood_left_ = 0;
  app_started_at_ = side_.now();
  side_.log(fmt::format("application started at {} baud", cfg_.app_baudrate));
  // The application's start-up (clocks, peripherals, the modem's UART) takes
  // a moment before its first line: the host that sent the run request has
  // that long to change its speed.
  const std::string banner =
      fmt::format("\r\nVelmor {} rev {} started\r\nReset: {}\r\nUART1 {} baud, UART2 modem {}\r\n",
                  image::model_number(cfg_.hardware_id), cfg_.revision, power_on_reset_ ? "power-on" : "software",
                  cfg_.app_baudrate, MODEM_MODEL);
  power_on_reset_ = false;
  const std::uint64_t run = ++app_runs_;
  side_.after(APP_STARTUP_S, [this, run, banner] {
    if (run != app_runs_ || mode_ != Mode::app) return;  // reset or left before it got this far
    side_.send(banner);
    if (cfg_.debug_period > 0) side_.after(cfg_.debug_period, [this] { debug_tick(); });
  });
}

void Firmware::debug_tick() {
  if (mode_ != Mode::app && mode_ != Mode::relay) return;
  // While relaying, UART1 carries the modem's text and nothing of the application's.
  if (mode_ == Mode::app && !rebooting_)
    side_.send(debug_burst(ticks_, static_cast<int>(side_.now() - app_started_at_)));
  ++ticks_;
  side_.after(cfg_.debug_period, [this] { debug_tick(); });
}

bool Firmware::print_line(std::string_view text) {
  if (mode_ != Mode::app || rebooting_) return false;
  side_.log(fmt::format("application: prints a line of {} characters", text.size()));
  side_.send(text);
  side_.send("\r\n");
  return true;
}

bool Firmware::flood(long lines) {
  if (mode_ != Mode::app || rebooting_ || lines <= 0) return false;
  bool running = flood_left_ > 0;
  if (!running) flood_total_ = flood_done_ = 0;
  flood_left_ += lines;
  flood_total_ += lines;
  side_.log(fmt::format("application: floods {} lines", lines));
  if (!running) flood_step();
  return true;
}

void Firmware::flood_step() {
  if (mode_ != Mode::app || rebooting_) {
    side_.log(fmt::format("application: flood cut short after {} of {} lines", flood_done_, flood_total_));
    flood_left_ = 0;
    return;
  }
  while (flood_left_ > 0 && side_.unsent() < FLOOD_AHEAD) {
    ++flood_done_;
    --flood_left_;
    side_.send(fmt::format("Flood line {} of {}: the quick brown fox jumps over the lazy dog\r\n", flood_done_,
                           flood_total_));
  }
  if (flood_left_ == 0) {
    side_.log(fmt::format("application: flood of {} lines queued", flood_total_));
    return;
  }
  side_.after(FLOOD_AHEAD / 2 * 10.0 / cfg_.app_baudrate, [this] { flood_step(); });
}

void Firmware::reboot(std::string_view why) {
  if (rebooting_) return;
  rebooting_ = true;
  side_.log(std::string(why));
  std::string reason(why);
  side_.after(RESET_TIME, [this, reason] { boot_start(reason); });
}

void Firmware::app_byte(std::uint8_t byte) {
  if (echo_) side_.send(std::span<const std::uint8_t>(&byte, 1));
  if (caret_) {
    caret_ = false;
    switch (byte) {
      case '"': echo_ = true; side_.log("application: echo on"); break;
      case '#': echo_ = false; side_.log("application: echo off"); break;
      case '9': reboot("application: soft reboot"); break;
      case ')':
        mode_ = Mode::relay;
        carets_ = 0;
        modem_line_.clear();
        side_.set_state(State::relay);
        side_.log("application: relay to the modem");
        break;
      default: break;
    }
    return;
  }
  if (byte == '^') {
    caret_ = true;
    return;
  }
  keep_tail(tail_, byte);
  if (byte == handshake::POKE[0]) {
    side_.send(handshake::APP_ANNOUNCE);
    announced_ = true;
    ++side_.counters().app_announces;
    side_.log("application: announced");
    return;
  }
  if (!announced_) return;
  if (ends_with(tail_, handshake::APP_RESTART)) {
    auto restart = [this] {
      if (phase_fault("restart")) return;
      reboot("application: restart into the bootloader");
    };
    if (pause_fault("restart", restart)) return;
    restart();
  } else if (ends_with(tail_, handshake::APP_RESTART_ALT)) {
    reboot("application: restart");
  }
}

void Firmware::relay_byte(std::uint8_t byte) {
  if (byte == '^') {
    if (++carets_ == 3) {
      carets_ = 0;
      mode_ = Mode::app;
      side_.set_state(State::application);
      side_.log("application: relay ended");
    }
    return;
  }
  for (; carets_ > 0; --carets_) modem_char('^');
  modem_char(byte);
}

void Firmware::modem_char(std::uint8_t byte) {
  if (byte == '\n') return;
  if (byte != '\r') {
    if (modem_line_.size() < 256) modem_line_.push_back(static_cast<char>(byte));
    return;
  }
  std::string command = std::move(modem_line_);
  modem_line_.clear();
  if (command.empty()) return;
  side_.log(fmt::format("modem: {}", command));
  side_.after(MODEM_LATENCY, [this, command] {
    if (mode_ == Mode::relay) side_.send(modem_reply(command));
  });
}

std::string Firmware::modem_reply(std::string_view command) {
  static const std::map<std::string, std::string, std::less<>> answers = {
      {"AT", ""},
      {"AT+CGMM", std::string(MODEM_MODEL)},
      {"AT+CGSN", "354191090123456"},
      {"AT+CGMR", "M0F.660006"},
      {"AT#SWPKGV", "25.21.662-P0F.662900\r\nM0F.660006\r\nP0F.662900\r\nA0F.660006"},
      {"AT#SWOPTIONS", "#SWOPTIONS: 0"},
      {"AT+CFUN?", "+CFUN: 1"},
      {"AT#WS46?", "#WS46: 2"},
      {"AT+WS46?", "+WS46: 30"},
      {"AT#BND?", "#BND: 0,0,1,0"},
      {"AT#FWSWITCH=?", "#FWSWITCH: (0-2),(0,1),(0,1)"},
      {"AT#FWSWITCH?", "#FWSWITCH: 0,0,0"},
      {"AT#ICO?", "#ICO: 0"},
      {"AT+CREG?", "+CREG: 0,1"},
      {"AT+COPS?", "+COPS: 0,0,\"Velmor Net\",7"},
      {"AT#SERVINFO", "#SERVINFO: 1300,-85,\"Velmor Net\",\"24201\",1A2B3C,0F0F,1,20,-10"},
      {"AT#RFSTS", "#RFSTS: \"242 01\",1300,-85,-56,-11,0F0F,255,,128,19,0,1A2B3C,\"242010123456789\",\"Velmor Net\",3,0"},
      {"AT#SS=1", "#SS: 1,0"},
      {"AT#SI=1", "#SI: 1,0,0,0,0"},
      {"AT+CSQ", "+CSQ: 17,99"},
      {"AT+CESQ", "+CESQ: 99,99,255,255,20,45"},
  };
  std::string key;
  for (char c : command) key.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
  while (!key.empty() && key.back() == ' ') key.pop_back();
  auto it = answers.find(key);
  if (it == answers.end()) return "\r\nERROR\r\n";
  if (it->second.empty()) return "\r\nOK\r\n";
  return "\r\n" + it->second + "\r\n\r\nOK\r\n";
}

}  // namespace sim
