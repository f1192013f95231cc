// The simulated unit's event engine and the unit as a whole: its start and
// stop, power and plugging, and the world around it (see core.h for the
// converter and UART parts).

#include "sim/core.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>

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

// A believable bootloader below the application area, so that reads there
// show code rather than erased flash.
void lay_bootloader(std::vector<std::uint8_t>& flash) {
  // The seed comes from constants, so the bytes below 0x500 are the same in every unit.
  std::uint32_t x = std::uint32_t{protocol::PRODUCT_ID} << 16 | protocol::VENDOR_ID;
  for (std::size_t a = 0; a < 0x500; ++a) {
    x = x * 1103515245u + 12345u;
    flash[a] = static_cast<std::uint8_t>(x >> 16);
  }
}

}  // namespace

// Prepares the memories and the peer but runs nothing: the thread, the first power up and the
// timed release of a held cookie wait for start().
Core::Core(UnitConfig cfg) : cfg_(std::move(cfg)), rng_(cfg_.faults.seed), conv_divisor_(DEFAULT_DIVISOR) {
  // Shared by all units of the process and atomic, so units built on different threads still get
  // distinct paths.
  static std::atomic<std::uint64_t> units{0};
  path_ = fmt::format("velmor-unit-sim:{}", ++units);
  t0_ = Clock::now();
  mem_.flash.assign(image::MEMORY_SIZE, image::ERASED);
  lay_bootloader(mem_.flash);
  // Laid over the generated bootloader, so image rows win wherever they overlap it; bytes past the
  // end of memory are dropped.
  if (cfg_.flash_in) {
    for (const auto& [address, row] : cfg_.flash_in->entries())
      for (std::size_t i = 0; i < row.size() && address + i < image::MEMORY_SIZE; ++i) mem_.flash[address + i] = row[i];
  }
  std::size_t esize = std::max<std::size_t>(cfg_.eeprom_size, 1);
  if (cfg_.eeprom_in) {
    mem_.eeprom = *cfg_.eeprom_in;
    // A shorter image is padded with 0xFF and a longer one cut to the configured size.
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
    // The loop below wants n different addresses, so n may not exceed the size of the area;
    // otherwise it would never end.
    const auto n = std::min<std::size_t>(static_cast<std::size_t>(cfg_.faults.stuck_bytes),
                                         image::MEMORY_SIZE - protocol::APP_START);
    mem_.stuck.assign(image::MEMORY_SIZE, false);
    for (std::size_t chosen = 0; chosen < n;) {
      auto a = where(pick);
      // An address drawn twice is drawn again without counting, so exactly n different bytes end
      // up stuck.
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

// Takes effect once; later calls return at once. The clock has been running since construction, so
// t_now_ is brought up to date before anything is logged or scheduled.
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
      // n goes on counting past the eight listed addresses: with 10 stuck bytes the log gives the
      // total 10, eight addresses and " ...".
      if (++n <= 8) list += fmt::format(" 0x{:04x}", a);
    }
    log(fmt::format("fault: {} flash byte{} stuck:{}{}", n, n == 1 ? "" : "s", list, n > 8 ? " ..." : ""));
  }
  if (holder_) {
    log(fmt::format("converter held by another host {}", cookie_str(*holder_)));
    if (cfg_.faults.held_for >= 0) {
      Cookie other = *holder_;
      at(t_now_ + cfg_.faults.held_for, [this, other, ep = conv_epoch_] {
        // The release counts only if the same cookie still holds the converter and it was not
        // unplugged meanwhile; a newer holder keeps its claim.
        if (ep != conv_epoch_ || holder_ != other) return;
        holder_.reset();
        log(fmt::format("the other host released the converter {}", cookie_str(other)));
      });
    }
  }
  if (cfg_.running) power_up();
  // Started last. The new thread first waits for the lock held here, so it sees the finished
  // setup.
  engine_ = std::thread(&Core::run, this);
}

void Core::stop() {
  {
    // The lock covers only this block: the engine needs it to leave its wait, so joining with it
    // held would deadlock.
    std::lock_guard lock(m_);
    if (stopping_) return;
    stopping_ = true;
    for (auto& h : handles_) {
      // Marked before the list lets go of them: a host thread that still has the handle sees why
      // its reads and writes fail.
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

// Events with equal times run in the order they were scheduled, since seq_ breaks the tie. The
// caller holds the lock.
void Core::at(double t, std::function<void()> fn) { events_.push(Event{t, seq_++, std::move(fn)}); }

void Core::kick() {
  // The flag is what the engine's wait tests; a notification without it would send the thread
  // straight back to sleep.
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
      // Copied and popped before it runs, because the step may push new events and so move the
      // queue's contents.
      Event ev = events_.top();
      events_.pop();
      // The event's due time, not the real time: a step due at 1.000 but run at 1.001 schedules
      // its successors from 1.000, so lateness does not add up.
      t_now_ = ev.t;
      // Runs with the lock held, so a step may use only the calls that do not take it themselves.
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
      // Steps due sooner than one USB frame from now are left to gather and then run together,
      // each still at its own time.
      double wake = std::max(events_.top().t, real + USB_FRAME);
      engine_cv_.wait_until(lock, time_point(wake), [this] { return stopping_ || kicked_; });
    }
  }
}

// ---- power and plugging ----------------------------------------------------

void Core::power_up() {
  powered_ = true;
  // Raised before the peer powers on, so timers from before are void while those set in power_on()
  // count.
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
  // Set after power_off(), so off stands whatever state the peer may have set there.
  peer_state_ = State::off;
  log("power down");
}

void Core::plug_locked() {
  if (plugged_) return;
  plugged_ = true;
  conv_divisor_ = DEFAULT_DIVISOR;
  log("plugged in");
  // A plugged-in unit starts at once, even if it was waiting for a host before: unplugging cleared
  // awaiting_host_.
  power_up();
  host_cv_.notify_all();
}

void Core::unplug_locked(bool by_fault) {
  if (!plugged_) return;
  plugged_ = false;
  // Voids the pending events that captured the old epoch, such as IN frames, a timed cookie
  // release or the end of a power cycle.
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
  // The pending IN frame event returns at its epoch check without clearing this flag; left set, it
  // would keep schedule_in() from ever scheduling again.
  in_scheduled_ = false;
  holder_.reset();
  conv_divisor_ = DEFAULT_DIVISOR;
  awaiting_host_ = false;
  log("unplugged");
  power_down();
  host_cv_.notify_all();
  if (by_fault && cfg_.faults.replug_after >= 0) {
    // The epoch is captured after it was raised above, so only another unplug cancels the replug.
    // If someone plugs the unit in earlier, plug_locked() finds it plugged and does nothing.
    at(t_now_ + cfg_.faults.replug_after, [this, ep = conv_epoch_] {
      if (ep == conv_epoch_) plug_locked();
    });
  }
}

void Core::plug() {
  std::lock_guard lock(m_);
  if (stopping_) return;
  // Calls from outside move the simulated time to the present first, so that log lines and delays
  // count from now and not from the last event.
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

void Core::after(double delay, std::function<void()> fn) {
  // The epoch is taken when the timer is set: a reset, power down or power up in between drops the
  // callback. Negative delays count as zero.
  at(t_now_ + std::max(0.0, delay), [this, ep = unit_epoch_, fn = std::move(fn)] {
    if (ep != unit_epoch_ || !powered_) return;
    fn();
  });
}

void Core::reset() {
  // Drops every timer the peer set before the reset; a peer that needs timers afterwards must set
  // them after this call. Bytes on their way to the unit are left alone.
  ++unit_epoch_;
  to_host_.clear(t_now_);
}

void Core::set_state(State state) {
  peer_state_ = state;
  host_cv_.notify_all();
}

void Core::log(const std::string& text) {
  if (!cfg_.log) return;
  // A host call may log at 1.001 before a step due at 1.000 gets to run; that step's line then
  // also shows 1.001.
  last_log_ = std::max(last_log_, t_now_);
  // Called with the lock held, so the log function must not call back into the core's locking
  // methods.
  cfg_.log(fmt::format("{:9.3f} {}", last_log_, text));
}

void Core::unplug() {
  // Run as an event of its own, not inside the peer's call, because unplugging calls back into the
  // peer through power_off().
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

State Core::current_state() const {
  std::lock_guard lock(m_);
  return state_locked();
}

State Core::state_locked() const {
  // The order matters: unplugging also removes power, so testing power first would report an
  // unplugged unit as off.
  if (!plugged_) return State::unplugged;
  if (!powered_) return State::off;
  return peer_state_;
}

bool Core::wait_for_state(State state, double timeout) const {
  std::unique_lock lock(m_);
  // The state is looked at only when this thread wakes and has the lock, so a state that passes
  // quickly can be missed.
  return host_cv_.wait_until(lock, Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                                      std::chrono::duration<double>(timeout)),
                             [&] { return state_locked() == state; });
}

bool Core::wait_for_counters(const std::function<bool(const Counters&)>& done, double timeout) const {
  std::unique_lock lock(m_);
  // Stopping ends the wait early, so the condition is tested once more to tell success from
  // shutdown. It runs under the lock and must not call the core's locking methods.
  return counters_cv_.wait_until(lock, Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                                         std::chrono::duration<double>(timeout)),
                                 [&] { return stopping_ || done(counters_); }) &&
         done(counters_);
}

Counters Core::counters_copy() const {
  std::lock_guard lock(m_);
  return counters_;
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
  // Cleared so that a host opening the converter during the pause does not power the unit up
  // early.
  awaiting_host_ = false;
  power_down();
  // The supply needs a moment to fall before the unit starts again.
  at(t_now_ + POWER_OFF_TIME, [this, ep = conv_epoch_] {
    if (ep == conv_epoch_ && plugged_ && !powered_) power_up();
  });
  // The engine may be asleep with no events or a later wake time; this makes it look at the queue
  // again.
  kick();
  return true;
}

bool Core::app_print(std::string_view text) {
  std::lock_guard lock(m_);
  if (stopping_ || !powered_) return false;
  t_now_ = clock();
  // False can also be the peer's own answer, not just a sign of missing power.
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
  // Addresses below APP_START are refused, so the bootloader area cannot be changed this way.
  // Power and plugging do not matter here.
  if (address < protocol::APP_START || address >= mem_.flash.size()) return false;
  t_now_ = clock();
  log(fmt::format("flash 0x{:04x} changed from 0x{:02x} to 0x{:02x} behind the host's back", address,
                         mem_.flash[address], value));
  mem_.flash[address] = value;
  return true;
}

}  // namespace detail
}  // namespace sim
