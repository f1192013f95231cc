#pragma once
// What sits on the unit's end of the UART: the unit's firmware (bootloader
// and application) or an echo.
//
// Threading: the unit calls its peer only with the unit's lock held, one call
// at a time: the simulation thread for bytes and timers, and the thread of a
// host or of the world's commands for power and for print_line, flood and
// resume. So a peer needs no locking of its own, and it must never block: it
// reacts to bytes and to its own timers. A peer calls its UartSide only from
// within those calls, never from a thread of its own.

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sim/unit.h"

namespace sim {

// The unit's memories; they keep their content across power cycles.
struct Memory {
  std::vector<std::uint8_t> flash;   // image::MEMORY_SIZE bytes
  std::vector<std::uint8_t> eeprom;
  // Flash bytes that keep their value whatever is written or erased (a
  // fault), by address; empty when none are.
  std::vector<bool> stuck;
};

// The unit's side of the UART and the rest of its board, as a peer sees it.
class UartSide {
 public:
  virtual ~UartSide() = default;
  // The simulated time of the current step, in seconds.
  virtual double now() const = 0;
  // Queues bytes on the unit's transmitter; each costs 10 bit times at the
  // unit's speed when its turn comes.
  virtual void send(std::span<const std::uint8_t> bytes) = 0;
  // Bytes queued on the unit's transmitter that have not yet left.
  virtual std::size_t unsent() const = 0;
  void send(std::string_view text) {
    send(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  }
  // The unit side's UART speed; 0 makes it a loopback at the converter's speed.
  virtual void set_baudrate(int baudrate) = 0;
  // Calls `fn` after `delay` seconds unless the unit resets or loses power first.
  virtual void after(double delay, std::function<void()> fn) = 0;
  // A reset of the microcontroller: unsent output and pending timers are dropped.
  virtual void reset() = 0;
  virtual void set_state(State state) = 0;
  virtual void log(const std::string& text) = 0;
  // The converter vanishes right after the current step (a fault).
  virtual void unplug() = 0;
  virtual Counters& counters() = 0;
  virtual Memory& memory() = 0;
  virtual const UnitConfig& config() const = 0;
};

class UartPeer {
 public:
  virtual ~UartPeer() = default;
  virtual void power_on() = 0;
  virtual void power_off() = 0;
  // One byte that the unit's receiver took from the line (already garbled
  // when the two ends run different speeds).
  virtual void on_byte(std::uint8_t byte) = 0;
  // The world around the unit asks the application to print a line, or
  // `lines` lines as fast as its UART allows. False when no application runs
  // that could print them.
  virtual bool print_line(std::string_view) { return false; }
  virtual bool flood(long) { return false; }
  // Goes on with what the pause fault holds; false when nothing is held.
  virtual bool resume() { return false; }
};

// Sends back every byte it receives.
class EchoPeer : public UartPeer {
 public:
  explicit EchoPeer(UartSide& side) : side_(side) {}
  void power_on() override;
  void power_off() override {}
  void on_byte(std::uint8_t byte) override;

 private:
  UartSide& side_;
};

}  // namespace sim
