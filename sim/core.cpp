#include "sim/core.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cmath>

#include "protocol/bootloader.h"
#include "sim/firmware.h"

namespace sim {

std::string_view state_name(State state) {
  switch (state) {
    case State::unplugged: return "unplugged";
    case State::off: return "off";
    case State::bootloader: return "bootloader";
    case State::programming: return "programming";
    case State::application: return "application";
    case State::relay: return "relay";
    case State::echo: return "echo";
  }
  return "?";
}

namespace detail {
namespace {

// The converter's speed after it is plugged in, before any host sets one.
const int DEFAULT_DIVISOR = speed_divisor(9600);

// How long a power cycle keeps the unit without power.
constexpr double POWER_OFF_TIME = 0.2;

// A byte on the wire costs a start bit, 8 data bits and a stop bit.
double byte_time(int divisor) { return 10.0 * divisor / 12000000.0; }

std::string cookie_str(const Cookie& c) { return fmt::format("({}, {}, {}, {})", c[0], c[1], c[2], c[3]); }

// A believable bootloader below the application area, so that reads there
// show code rather than erased flash.
void lay_bootloader(std::vector<std::uint8_t>& flash) {
  std::uint32_t x = std::uint32_t{protocol::PRODUCT_ID} << 16 | protocol::VENDOR_ID;
  for (std::size_t a = 0; a < 0x500; ++a) {
    x = x * 1103515245u + 12345u;
    flash[a] = static_cast<std::uint8_t>(x >> 16);
  }
}

}  // namespace

}  // namespace detail

std::uint8_t garble(std::uint8_t byte, int tx_divisor, int rx_divisor) {
  auto k = static_cast<std::uint8_t>(1 + (tx_divisor * 7 + rx_divisor * 13) % 127);
  return static_cast<std::uint8_t>(0x80 | ((byte ^ k) & 0x7F));
}

namespace detail {

void Core::Line::clear(double t) {
  queue.clear();
  bytes = 0;
  busy = false;
  free_at = t;
  ++flight;
}

Core::Core(UnitConfig cfg) : cfg_(std::move(cfg)), rng_(cfg_.faults.seed), conv_divisor_(DEFAULT_DIVISOR) {
  static std::atomic<std::uint64_t> units{0};
  path_ = fmt::format("velmor-unit-sim:{}", ++units);
  t0_ = Clock::now();
  mem_.flash.assign(image::MEMORY_SIZE, image::ERASED);
  lay_bootloader(mem_.flash);
  if (cfg_.flash_in) {
    for (const auto& [address, row] : cfg_.flash_in->entries())
      for (std::size_t i = 0; i < row.size() && address + i < image::MEMORY_SIZE; ++i) mem_.flash[address + i] = row[i];
  }
  std::size_t esize = std::max<std::size_t>(cfg_.eeprom_size, 1);
  if (cfg_.eeprom_in) {
    mem_.eeprom = *cfg_.eeprom_in;
    mem_.eeprom.resize(esize, 0xFF);
  } else {
    // A serial number, calibration and settings in the first bytes; the rest never written.
    mem_.eeprom.assign(esize, 0xFF);
    std::mt19937 seeded(cfg_.eeprom_seed);
    for (std::size_t i = 0; i < std::min<std::size_t>(64, esize); ++i) mem_.eeprom[i] = static_cast<std::uint8_t>(seeded());
  }
  if (cfg_.faults.stuck_bytes > 0) {
    // Drawn apart from the noise's generator, so that the same seed gives the
    // same noise with or without stuck bytes.
    std::mt19937 pick(cfg_.faults.seed ^ 0x5354u);
    std::uniform_int_distribution<std::uint32_t> where(protocol::APP_START, image::MEMORY_SIZE - 1);
    const auto n = std::min<std::size_t>(static_cast<std::size_t>(cfg_.faults.stuck_bytes),
                                         image::MEMORY_SIZE - protocol::APP_START);
    mem_.stuck.assign(image::MEMORY_SIZE, false);
    for (std::size_t chosen = 0; chosen < n;) {
      auto a = where(pick);
      if (mem_.stuck[a]) continue;
      mem_.stuck[a] = true;
      ++chosen;
    }
  }
  if (cfg_.echo_peer)
    peer_ = std::make_unique<EchoPeer>(*this);
  else
    peer_ = std::make_unique<Firmware>(*this);
  holder_ = cfg_.faults.held_by;
  awaiting_host_ = !cfg_.running;
}

Core::~Core() { stop(); }

void Core::start() {
  std::lock_guard lock(m_);
  if (started_) return;
  started_ = true;
  t_now_ = clock();
  log(fmt::format("plugged in; unit {}", cfg_.running ? "running" : "powered down until a host opens the converter"));
  if (!mem_.stuck.empty()) {
    std::string list;
    std::size_t n = 0;
    for (std::size_t a = 0; a < mem_.stuck.size(); ++a) {
      if (!mem_.stuck[a]) continue;
      if (++n <= 8) list += fmt::format(" 0x{:04x}", a);
    }
    log(fmt::format("fault: {} flash byte{} stuck:{}{}", n, n == 1 ? "" : "s", list, n > 8 ? " ..." : ""));
  }
  if (holder_) {
    log(fmt::format("converter held by another host {}", cookie_str(*holder_)));
    if (cfg_.faults.held_for >= 0) {
      Cookie other = *holder_;
      at(t_now_ + cfg_.faults.held_for, [this, other, ep = conv_epoch_] {
        if (ep != conv_epoch_ || holder_ != other) return;
        holder_.reset();
        log(fmt::format("the other host released the converter {}", cookie_str(other)));
      });
    }
  }
  if (cfg_.running) power_up();
  engine_ = std::thread(&Core::run, this);
}

void Core::stop() {
  {
    std::lock_guard lock(m_);
    if (stopping_) return;
    stopping_ = true;
    for (auto& h : handles_) {
      h->dead = true;
      h->error = "the simulated unit has ended";
    }
    handles_.clear();
  }
  engine_cv_.notify_all();
  host_cv_.notify_all();
  counters_cv_.notify_all();
  if (engine_.joinable()) engine_.join();
}

double Core::clock() const { return std::chrono::duration<double>(Clock::now() - t0_).count(); }

Core::Clock::time_point Core::time_point(double t) const {
  return t0_ + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(t));
}

void Core::at(double t, std::function<void()> fn) { events_.push(Event{t, seq_++, std::move(fn)}); }

void Core::kick() {
  kicked_ = true;
  engine_cv_.notify_one();
}

// The simulation thread. Every step runs at its own simulated time, so a
// stream of bytes keeps its exact pace; the thread itself wakes at most once
// per USB frame while things are moving and sleeps while nothing is due.
void Core::run() {
  std::unique_lock lock(m_);
  while (!stopping_) {
    double real = clock();
    bool any = false;
    while (!stopping_ && !events_.empty() && events_.top().t <= real) {
      Event ev = events_.top();
      events_.pop();
      t_now_ = ev.t;
      ev.fn();
      any = true;
    }
    if (any && host_dirty_) host_cv_.notify_all();
    if (any) counters_cv_.notify_all();
    host_dirty_ = false;
    if (stopping_) break;
    kicked_ = false;
    if (events_.empty()) {
      engine_cv_.wait(lock, [this] { return stopping_ || kicked_; });
    } else {
      double wake = std::max(events_.top().t, real + USB_FRAME);
      engine_cv_.wait_until(lock, time_point(wake), [this] { return stopping_ || kicked_; });
    }
  }
}

// ---- host side -------------------------------------------------------------

std::shared_ptr<Handle> Core::open(std::uint16_t vendor_id, std::uint16_t product_id) {
  std::lock_guard lock(m_);
  if (stopping_ || !plugged_ || vendor_id != protocol::VENDOR_ID || product_id != protocol::PRODUCT_ID) return nullptr;
  if (uart_host_) return nullptr;  // the UART is wired to another host
  t_now_ = clock();
  auto h = std::make_shared<Handle>();
  handles_.push_back(h);
  log(fmt::format("host opened the converter ({} open)", handles_.size()));
  if (awaiting_host_) {
    awaiting_host_ = false;
    power_up();
  }
  schedule_in();
  kick();
  return h;
}

void Core::close(Handle& handle) {
  std::lock_guard lock(m_);
  auto it = std::find_if(handles_.begin(), handles_.end(), [&](const auto& h) { return h.get() == &handle; });
  if (it == handles_.end()) return;
  handles_.erase(it);
  t_now_ = clock();
  log(fmt::format("host closed the converter ({} open)", handles_.size()));
}

std::string Core::error(const Handle& handle) const {
  std::lock_guard lock(m_);
  return handle.error;
}

bool Core::write(Handle& handle, const protocol::Report& report) {
  std::unique_lock lock(m_);
  auto gone = [&] { return handle.dead || stopping_; };
  // One OUT transaction per USB frame, shared by every host.
  for (;;) {
    if (gone()) return false;
    double next = last_out_ + USB_FRAME;
    if (clock() >= next) break;
    host_cv_.wait_until(lock, time_point(next));
  }
  t_now_ = clock();
  last_out_ = t_now_;
  auto out = protocol::parse_output_report(report);
  if (out.kind == protocol::OutputReport::Kind::data) {
    if (!holder_) {
      // Only a host that holds the converter may write to the unit.
      ++counters_.ignored_data_reports;
      ++counters_.out_reports;
      return true;
    }
    const std::size_t n = out.data.size();
    // The converter NAKs the report until its transmit buffer has room, so a
    // host that writes faster than the UART runs waits instead of losing bytes.
    double deadline = clock() + OUT_REPORT_TIMEOUT;
    ++room_waiters_;
    bool room = host_cv_.wait_until(lock, time_point(deadline), [&] {
      return gone() || to_unit_.bytes + n <= CONVERTER_TX_BUFFER;
    });
    --room_waiters_;
    if (gone()) return false;
    if (!room) {
      handle.error = "the converter did not take the report in time";
      return false;
    }
    t_now_ = clock();
    last_out_ = std::max(last_out_, t_now_);
    for (std::uint8_t b : out.data) to_unit_.queue.push_back(Item{b, -1});
    to_unit_.bytes += n;
    pump_to_unit();
  } else if (out.kind == protocol::OutputReport::Kind::speed) {
    if (out.divisor > 0) {
      to_unit_.queue.push_back(Item{-1, out.divisor});
      pump_to_unit();
    }
  } else if (out.kind == protocol::OutputReport::Kind::version) {
    queue_control(protocol::version_reply(cfg_.converter_version[0], cfg_.converter_version[1]));
  } else if (out.kind == protocol::OutputReport::Kind::cookie) {
    cookie_report(out.cookie);
  }
  // Any other type byte means nothing to the converter.
  ++counters_.out_reports;
  kick();
  return true;
}

std::optional<std::vector<std::uint8_t>> Core::read(Handle& handle, int timeout_ms) {
  std::unique_lock lock(m_);
  auto ready = [&] { return handle.dead || stopping_ || !handle.reports.empty(); };
  if (timeout_ms < 0)
    host_cv_.wait(lock, ready);
  else
    host_cv_.wait_until(lock, Clock::now() + std::chrono::milliseconds(timeout_ms), ready);
  if (handle.dead || stopping_) return std::nullopt;
  if (handle.reports.empty()) return std::vector<std::uint8_t>{};
  bool was_full = handle.reports.size() >= HOST_REPORT_BUFFER;
  auto r = std::move(handle.reports.front());
  handle.reports.pop_front();
  if (was_full) {
    // The host has room again: the endpoint is polled again.
    t_now_ = clock();
    schedule_in();
    kick();
  }
  return r;
}

void Core::cookie_report(const Cookie& cookie) {
  if (!holder_) {
    holder_ = cookie;
    ++counters_.claims;
    log(fmt::format("converter claimed by {}", cookie_str(cookie)));
  } else if (*holder_ == cookie) {
    holder_.reset();
    ++counters_.releases;
    log(fmt::format("converter released by {}", cookie_str(cookie)));
  } else {
    ++counters_.refused_claims;
    log(fmt::format("claim by {} refused: held by {}", cookie_str(cookie), cookie_str(*holder_)));
  }
  queue_control(protocol::cookie_reply(holder_.value_or(protocol::NO_COOKIE)));
}

void Core::queue_control(const protocol::Report& report) {
  control_.push_back(report);
  schedule_in();
}

// ---- UART ------------------------------------------------------------------

void Core::pump_to_unit() {
  auto& line = to_unit_;
  if (line.busy) return;
  // A speed change takes effect once the bytes sent before it are out.
  while (!line.queue.empty() && line.queue.front().byte < 0) {
    if (line.queue.front().divisor != conv_divisor_) {
      conv_divisor_ = line.queue.front().divisor;
      log(fmt::format("converter speed {} baud (divisor {})", static_cast<long>(std::lround(12e6 / conv_divisor_)),
                      conv_divisor_));
    }
    line.queue.pop_front();
  }
  if (line.queue.empty()) return;
  line.flight_byte = static_cast<std::uint8_t>(line.queue.front().byte);
  line.queue.pop_front();
  --line.bytes;
  if (room_waiters_) host_dirty_ = true;
  line.flight_divisor = conv_divisor_;
  double done = std::max(t_now_, line.free_at) + byte_time(line.flight_divisor);
  line.busy = true;
  line.free_at = done;
  at(done, [this, id = ++line.flight] {
    if (id != to_unit_.flight) return;
    to_unit_.busy = false;
    deliver_to_unit(to_unit_.flight_byte, to_unit_.flight_divisor);
    pump_to_unit();
  });
}

void Core::pump_to_host() {
  auto& line = to_host_;
  if (line.busy || line.queue.empty()) return;
  Item item = line.queue.front();
  line.queue.pop_front();
  --line.bytes;
  line.flight_byte = static_cast<std::uint8_t>(item.byte);
  line.flight_divisor = item.divisor != 0 ? item.divisor : conv_divisor_;
  double done = std::max(t_now_, line.free_at) + byte_time(line.flight_divisor);
  line.busy = true;
  line.free_at = done;
  at(done, [this, id = ++line.flight] {
    if (id != to_host_.flight) return;
    to_host_.busy = false;
    deliver_to_host(to_host_.flight_byte, to_host_.flight_divisor);
    pump_to_host();
  });
}

// The noise faults, logged as they fire up to a limit, so that a noisy run
// still leaves a readable log.
bool Core::noise(std::uint8_t& byte, std::string_view way) {
  const auto& f = cfg_.faults;
  std::uniform_real_distribution<double> chance(0.0, 1.0);
  auto note = [&](std::uint8_t sent, const std::string& what) {
    if (noise_logged_ < NOISE_LOG_LIMIT)
      log(fmt::format("fault: byte 0x{:02x} {} {}", sent, what, way));
    else if (noise_logged_ == NOISE_LOG_LIMIT)
      log("fault: further noise is not logged");
    ++noise_logged_;
  };
  if (f.drop_rate > 0 && chance(rng_) < f.drop_rate) {
    ++counters_.uart_dropped;
    note(byte, "dropped");
    return false;
  }
  if (f.corrupt_rate > 0 && chance(rng_) < f.corrupt_rate) {
    std::uint8_t sent = byte;
    byte ^= static_cast<std::uint8_t>(1u << (rng_() % 8));
    ++counters_.uart_corrupted;
    note(sent, fmt::format("corrupted to 0x{:02x}", byte));
  }
  return true;
}

void Core::deliver_to_unit(std::uint8_t byte, int tx_divisor) {
  if (!powered_) return;
  if (!noise(byte, "toward the unit")) return;
  int rx_divisor = unit_divisor_ != 0 ? unit_divisor_ : tx_divisor;
  if (rx_divisor != tx_divisor) byte = garble(byte, tx_divisor, rx_divisor);
  ++counters_.uart_to_unit;
  peer_->on_byte(byte);
  long long limit = cfg_.faults.unplug_after_bytes;
  if (limit >= 0 && !byte_fault_fired_ && counters_.uart_to_unit >= static_cast<std::uint64_t>(limit)) {
    byte_fault_fired_ = true;
    log(fmt::format("fault: unplugged after {} bytes", counters_.uart_to_unit));
    unplug();
  }
}

void Core::deliver_to_host(std::uint8_t byte, int tx_divisor) {
  if (!plugged_) return;
  if (!noise(byte, "toward the host")) return;
  ++counters_.uart_to_host;
  if (uart_host_) {
    uart_host_->from_unit(byte, tx_divisor);
    return;
  }
  if (tx_divisor != conv_divisor_) byte = garble(byte, tx_divisor, conv_divisor_);
  if (rx_.size() >= CONVERTER_RX_BUFFER) {
    if (!overrun_pending_) {
      overrun_pending_ = true;
      ++counters_.overruns;
      log("converter receive buffer overrun");
    }
    ++overrun_lost_;
    ++counters_.overrun_bytes;
  } else {
    rx_.push_back(byte);
  }
  schedule_in();
}

// ---- IN endpoint -----------------------------------------------------------

bool Core::in_work() const { return !control_.empty() || overrun_pending_ || !rx_.empty(); }

bool Core::host_has_room() const {
  return std::any_of(handles_.begin(), handles_.end(),
                     [](const auto& h) { return h->reports.size() < HOST_REPORT_BUFFER; });
}

// The host polls the endpoint once per frame while one of its handles has
// room; until then the converter keeps the bytes, and loses what its own
// buffer cannot hold.
void Core::schedule_in() {
  if (in_scheduled_ || !plugged_ || !in_work() || !host_has_room()) return;
  in_scheduled_ = true;
  double t = std::max(t_now_, last_in_ + USB_FRAME);
  at(t, [this, ep = conv_epoch_] {
    if (ep != conv_epoch_) return;
    in_scheduled_ = false;
    in_frame();
  });
}

void Core::in_frame() {
  if (!in_work() || !host_has_room()) return;
  protocol::Report r{};
  if (!control_.empty()) {
    r = control_.front();
    control_.pop_front();
  } else if (overrun_pending_ && rx_.size() < CONVERTER_RX_BUFFER / 2) {
    // The report waits until the buffer has drained to half: a frame given
    // to it while the unit keeps sending into a full buffer would lose more
    // bytes, and with them report after report, and no data would move.
    r = protocol::overrun_report(fmt::format("RX buffer full, {} bytes lost", overrun_lost_));
    overrun_pending_ = false;
    overrun_lost_ = 0;
  } else {
    std::array<std::uint8_t, protocol::MAX_DATA_PER_INPUT_REPORT> bytes;
    std::size_t n = std::min(bytes.size(), rx_.size());
    std::copy_n(rx_.begin(), n, bytes.begin());
    rx_.erase(rx_.begin(), rx_.begin() + static_cast<std::ptrdiff_t>(n));
    r = protocol::input_data_report(std::span(bytes.data(), n));
  }
  for (auto& h : handles_) {
    if (h->reports.size() < HOST_REPORT_BUFFER)
      h->reports.emplace_back(r.begin(), r.end());
    else
      ++counters_.lost_in_reports;  // this host is not reading; another one is
  }
  ++counters_.in_reports;
  last_in_ = t_now_;
  host_dirty_ = true;
  schedule_in();
}

// ---- power and plugging ----------------------------------------------------

void Core::power_up() {
  powered_ = true;
  ++unit_epoch_;
  ++counters_.power_ups;
  to_host_.clear(t_now_);
  log("power up");
  peer_->power_on();
}

void Core::power_down() {
  if (!powered_) return;
  powered_ = false;
  ++unit_epoch_;
  to_host_.clear(t_now_);
  peer_->power_off();
  peer_state_ = State::off;
  log("power down");
}

void Core::plug_locked() {
  if (plugged_) return;
  plugged_ = true;
  conv_divisor_ = DEFAULT_DIVISOR;
  log("plugged in");
  power_up();
  host_cv_.notify_all();
}

void Core::unplug_locked(bool by_fault) {
  if (!plugged_) return;
  plugged_ = false;
  ++conv_epoch_;
  for (auto& h : handles_) {
    h->dead = true;
    h->error = "the converter was unplugged";
  }
  handles_.clear();
  to_unit_.clear(t_now_);
  to_host_.clear(t_now_);
  rx_.clear();
  control_.clear();
  overrun_pending_ = false;
  overrun_lost_ = 0;
  in_scheduled_ = false;
  holder_.reset();
  conv_divisor_ = DEFAULT_DIVISOR;
  awaiting_host_ = false;
  log("unplugged");
  power_down();
  host_cv_.notify_all();
  if (by_fault && cfg_.faults.replug_after >= 0) {
    at(t_now_ + cfg_.faults.replug_after, [this, ep = conv_epoch_] {
      if (ep == conv_epoch_) plug_locked();
    });
  }
}

void Core::plug() {
  std::lock_guard lock(m_);
  if (stopping_) return;
  t_now_ = clock();
  plug_locked();
  kick();
}

void Core::unplug_now() {
  std::lock_guard lock(m_);
  t_now_ = clock();
  unplug_locked(false);
  kick();
}

bool Core::is_plugged() const {
  std::lock_guard lock(m_);
  return plugged_;
}

// ---- UartSide --------------------------------------------------------------

void Core::send(std::span<const std::uint8_t> bytes) {
  if (!powered_) return;
  for (std::uint8_t b : bytes) to_host_.queue.push_back(Item{b, unit_divisor_});
  to_host_.bytes += bytes.size();
  pump_to_host();
}

void Core::set_baudrate(int baudrate) {
  int div = baudrate > 0 ? speed_divisor(baudrate) : 0;
  if (div == unit_divisor_) return;
  unit_divisor_ = div;
  if (div)
    log(fmt::format("unit speed {} baud", baudrate));
  else
    log("unit loops the line back at the converter's speed");
}

void Core::after(double delay, std::function<void()> fn) {
  at(t_now_ + std::max(0.0, delay), [this, ep = unit_epoch_, fn = std::move(fn)] {
    if (ep != unit_epoch_ || !powered_) return;
    fn();
  });
}

void Core::reset() {
  ++unit_epoch_;
  to_host_.clear(t_now_);
}

void Core::set_state(State state) {
  peer_state_ = state;
  host_cv_.notify_all();
}

void Core::log(const std::string& text) {
  if (!cfg_.log) return;
  last_log_ = std::max(last_log_, t_now_);
  cfg_.log(fmt::format("{:9.3f} {}", last_log_, text));
}

void Core::unplug() {
  at(t_now_, [this, ep = conv_epoch_] {
    if (ep == conv_epoch_) unplug_locked(true);
  });
}

// ---- snapshots -------------------------------------------------------------

std::vector<std::uint8_t> Core::flash_copy() const {
  std::lock_guard lock(m_);
  return mem_.flash;
}

std::vector<std::uint8_t> Core::eeprom_copy() const {
  std::lock_guard lock(m_);
  return mem_.eeprom;
}

bool Core::hold_cookie(const Cookie& other) {
  std::lock_guard lock(m_);
  t_now_ = clock();
  if (!plugged_) return false;
  if (!holder_) {
    holder_ = other;
    log(fmt::format("converter claimed by another host {}", cookie_str(other)));
  }
  return holder_ == other;
}

void Core::release_cookie() {
  std::lock_guard lock(m_);
  t_now_ = clock();
  if (holder_) log(fmt::format("converter given back by {}", cookie_str(*holder_)));
  holder_.reset();
}

std::optional<Cookie> Core::holder() const {
  std::lock_guard lock(m_);
  return holder_;
}

State Core::current_state() const {
  std::lock_guard lock(m_);
  return state_locked();
}

State Core::state_locked() const {
  if (!plugged_) return State::unplugged;
  if (!powered_) return State::off;
  return peer_state_;
}

bool Core::wait_for_state(State state, double timeout) const {
  std::unique_lock lock(m_);
  return host_cv_.wait_until(lock, Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                                      std::chrono::duration<double>(timeout)),
                             [&] { return state_locked() == state; });
}

bool Core::wait_for_counters(const std::function<bool(const Counters&)>& done, double timeout) const {
  std::unique_lock lock(m_);
  return counters_cv_.wait_until(lock, Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                                         std::chrono::duration<double>(timeout)),
                                 [&] { return stopping_ || done(counters_); }) &&
         done(counters_);
}

Counters Core::counters_copy() const {
  std::lock_guard lock(m_);
  return counters_;
}

int Core::divisor() const {
  std::lock_guard lock(m_);
  return conv_divisor_;
}

void Core::note(const std::string& text) {
  std::lock_guard lock(m_);
  t_now_ = clock();
  log(text);
}

// ---- the world around the unit -------------------------------------------

bool Core::power_cycle() {
  std::lock_guard lock(m_);
  if (stopping_ || !plugged_) return false;
  t_now_ = clock();
  log("power cycle");
  awaiting_host_ = false;
  power_down();
  // The supply needs a moment to fall before the unit starts again.
  at(t_now_ + POWER_OFF_TIME, [this, ep = conv_epoch_] {
    if (ep == conv_epoch_ && plugged_ && !powered_) power_up();
  });
  kick();
  return true;
}

bool Core::app_print(std::string_view text) {
  std::lock_guard lock(m_);
  if (stopping_ || !powered_) return false;
  t_now_ = clock();
  bool ok = peer_->print_line(text);
  kick();
  return ok;
}

bool Core::app_flood(long lines) {
  std::lock_guard lock(m_);
  if (stopping_ || !powered_) return false;
  t_now_ = clock();
  bool ok = peer_->flood(lines);
  kick();
  return ok;
}

bool Core::resume() {
  std::lock_guard lock(m_);
  if (stopping_ || !powered_) return false;
  t_now_ = clock();
  bool ok = peer_->resume();
  kick();
  return ok;
}

bool Core::poke_flash(std::uint32_t address, std::uint8_t value) {
  std::lock_guard lock(m_);
  if (address < protocol::APP_START || address >= mem_.flash.size()) return false;
  t_now_ = clock();
  log(fmt::format("flash 0x{:04x} changed from 0x{:02x} to 0x{:02x} behind the host's back", address,
                         mem_.flash[address], value));
  mem_.flash[address] = value;
  return true;
}

// ---- a host on the UART in place of the converter ---------------------------

bool Core::attach_uart_host(UartHost& host) {
  std::lock_guard lock(m_);
  if (stopping_ || uart_host_) return false;
  t_now_ = clock();
  uart_host_ = &host;
  log("a host is wired to the unit's UART in place of the converter");
  if (awaiting_host_ && plugged_) {
    awaiting_host_ = false;
    power_up();
  }
  kick();
  return true;
}

void Core::detach_uart_host() {
  std::lock_guard lock(m_);
  if (!uart_host_) return;
  t_now_ = clock();
  uart_host_ = nullptr;
  to_unit_.clear(t_now_);
  log("the host's UART is disconnected");
}

void Core::uart_host_speed(int baudrate) {
  if (baudrate <= 0) return;  // no speed (hang-up): the line keeps the last one
  std::lock_guard lock(m_);
  int div = speed_divisor(baudrate);
  // The speed the line will have once what waits on it is out.
  int last = conv_divisor_;
  for (auto it = to_unit_.queue.rbegin(); it != to_unit_.queue.rend(); ++it)
    if (it->byte < 0) {
      last = it->divisor;
      break;
    }
  if (!uart_host_ || div == last) return;
  t_now_ = clock();
  log(fmt::format("host speed {} baud", baudrate));
  // In order with the host's bytes, as on the converter: those written
  // before the change go out at the old speed.
  to_unit_.queue.push_back(Item{-1, div});
  pump_to_unit();
  kick();
}

std::size_t Core::uart_host_write(std::span<const std::uint8_t> bytes) {
  std::lock_guard lock(m_);
  if (stopping_ || !uart_host_) return 0;
  std::size_t room = UART_HOST_TX_BUFFER - std::min(UART_HOST_TX_BUFFER, to_unit_.bytes);
  std::size_t n = std::min(room, bytes.size());
  if (n == 0) return 0;
  t_now_ = clock();
  for (std::size_t i = 0; i < n; ++i) to_unit_.queue.push_back(Item{bytes[i], -1});
  to_unit_.bytes += n;
  pump_to_unit();
  kick();
  return n;
}

}  // namespace detail
}  // namespace sim
