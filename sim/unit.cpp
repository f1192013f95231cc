/*
 * Puts the public face on the simulation core: nearly every call on a unit is handed straight to
 * its Core, which does the work. Hosts come in by another path: an access object searches its
 * cores, opens a handle on one, and wraps it in a device that reads and writes through that
 * handle. Access objects and devices share ownership of the core, so they may outlive the Unit
 * that made them. The Unit's destructor stops the core, but its memory stays until the last of
 * them is gone.
 */
#include "sim/unit.h"

#include <algorithm>

#include "sim/core.h"

namespace sim {

void EchoPeer::power_on() {
  side_.set_state(State::echo);
  side_.set_baudrate(side_.config().echo_baudrate);
}

// The span points at the parameter itself, so it is good only until this call returns.
void EchoPeer::on_byte(std::uint8_t byte) { side_.send(std::span<const std::uint8_t>(&byte, 1)); }

namespace {

// One open handle on a core. Destroying the device closes the handle, so a host needs no separate
// close call, and the shared core is still there to take it.
class SimDevice : public communication::HidDevice {
 public:
  SimDevice(std::shared_ptr<detail::Core> core, std::shared_ptr<detail::Handle> handle)
      : core_(std::move(core)), handle_(std::move(handle)) {}
  ~SimDevice() override { core_->close(*handle_); }

  bool write(const communication::Report& report) override { return core_->write(*handle_, report); }
  std::optional<std::vector<std::uint8_t>> read(int timeout_ms) override { return core_->read(*handle_, timeout_ms); }
  std::string error() const override { return core_->error(*handle_); }

 private:
  std::shared_ptr<detail::Core> core_;
  std::shared_ptr<detail::Handle> handle_;
};

// The converters of units in this process, listed in the order given.
class SimAccess : public communication::HidAccess {
 public:
  explicit SimAccess(std::vector<std::shared_ptr<detail::Core>> cores) : cores_(std::move(cores)) {}

  // The first core that grants a handle wins: if the first of two units refuses, the second is
  // tried, and null means that all refused. The ids are passed on for the core to judge.
  std::unique_ptr<communication::HidDevice> open(std::uint16_t vendor_id, std::uint16_t product_id) override {
    for (const auto& core : cores_)
      if (auto dev = open_core(core, vendor_id, product_id)) return dev;
    return nullptr;
  }

  std::vector<communication::HidDeviceInfo> enumerate(std::uint16_t vendor_id, std::uint16_t product_id) override {
    std::vector<communication::HidDeviceInfo> out;
    // The cores are not asked about ids here, so a request for any other device is answered with
    // an empty list at once.
    if (vendor_id != protocol::VENDOR_ID || product_id != protocol::PRODUCT_ID) return out;
    for (const auto& core : cores_)
      if (core->is_plugged()) out.push_back({core->path(), core->serial()});
    return out;
  }

  // Only the first core with this path is tried; if it refuses, the result is null and no other
  // unit stands in. The path already picks the device, so the ids are filled in here.
  std::unique_ptr<communication::HidDevice> open_path(const std::string& path) override {
    for (const auto& core : cores_)
      if (core->path() == path) return open_core(core, protocol::VENDOR_ID, protocol::PRODUCT_ID);
    return nullptr;
  }

 private:
  static std::unique_ptr<communication::HidDevice> open_core(const std::shared_ptr<detail::Core>& core,
                                                             std::uint16_t vendor_id, std::uint16_t product_id) {
    auto handle = core->open(vendor_id, product_id);
    if (!handle) return nullptr;
    return std::make_unique<SimDevice>(core, std::move(handle));
  }

  std::vector<std::shared_ptr<detail::Core>> cores_;
};

}  // namespace

Unit::Unit(UnitConfig cfg) : core_(std::make_shared<detail::Core>(std::move(cfg))) { core_->start(); }

// Stops the core rather than freeing it, as devices still held by hosts may call into it later.
Unit::~Unit() { core_->stop(); }

std::shared_ptr<communication::HidAccess> Unit::hid_access() {
  return std::make_shared<SimAccess>(std::vector{core_});
}

// The pointers are used only during this call and none may be null; what is kept is each unit's
// core. Their order decides which unit open() tries first.
std::shared_ptr<communication::HidAccess> hid_access(const std::vector<Unit*>& units) {
  std::vector<std::shared_ptr<detail::Core>> cores;
  for (Unit* u : units) cores.push_back(u->core());
  return std::make_shared<SimAccess>(std::move(cores));
}

void Unit::plug() { core_->plug(); }
void Unit::unplug() { core_->unplug_now(); }
bool Unit::plugged() const { return core_->is_plugged(); }
bool Unit::power_cycle() { return core_->power_cycle(); }
bool Unit::say(std::string_view text) { return core_->app_print(text); }
bool Unit::flood(long lines) { return core_->app_flood(lines); }
bool Unit::resume() { return core_->resume(); }
bool Unit::poke_flash(std::uint32_t address, std::uint8_t value) { return core_->poke_flash(address, value); }

std::vector<std::uint8_t> Unit::flash() const { return core_->flash_copy(); }
std::vector<std::uint8_t> Unit::eeprom() const { return core_->eeprom_copy(); }

// Both ends are inclusive, and rows break at multiples of 16. From 0x105 to 0x123 the rows are
// 0x105-0x10F, 0x110-0x11F and 0x120-0x123, so the first and last may be short.
image::ImageDict Unit::flash_dict(std::uint32_t start, std::uint32_t end) const {
  // One copy for the whole walk, so all rows come from the same moment even if the unit writes its
  // flash meanwhile.
  auto flash = core_->flash_copy();
  image::ImageDict dict;
  // An end beyond the flash is cut to its last byte, so a caller may pass a large value to mean
  // "up to the end".
  std::uint32_t last = std::min<std::uint32_t>(end, static_cast<std::uint32_t>(flash.size() - 1));
  for (std::uint32_t line = start & ~0xFu; line <= last; line += 16) {
    std::uint32_t from = std::max(line, start);
    std::uint32_t to = std::min(line + 15, last);
    auto first = flash.begin() + from, stop = flash.begin() + to + 1;
    // A row is left out only when all its bytes are erased; one other byte keeps the whole row,
    // erased bytes included. The key is the row's first byte, 0x105 in the example, not the
    // 16-byte boundary below it.
    if (std::any_of(first, stop, [](std::uint8_t b) { return b != image::ERASED; })) dict.store(from, image::Row(first, stop));
  }
  return dict;
}

bool Unit::hold_cookie(Cookie other) { return core_->hold_cookie(other); }
void Unit::release_cookie() { core_->release_cookie(); }
std::optional<Cookie> Unit::cookie_holder() const { return core_->holder(); }

State Unit::state() const { return core_->current_state(); }
bool Unit::wait_for_state(State state, double timeout) const { return core_->wait_for_state(state, timeout); }
bool Unit::wait_for_counters(const std::function<bool(const Counters&)>& done, double timeout) const {
  return core_->wait_for_counters(done, timeout);
}
Counters Unit::counters() const { return core_->counters_copy(); }
int Unit::converter_baudrate_divisor() const { return core_->divisor(); }

}  // namespace sim
