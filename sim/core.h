#pragma once
// The inside of the simulated unit: one lock, one simulation thread that runs
// every timed step (UART bytes, USB frames, the firmware's timers) in time
// order, and the host-facing calls that the HID handles make from any thread.
// Its parts live in three files: core.cpp (the event engine, power, the world
// around the unit), core_converter.cpp (the USB converter and its hosts) and
// core_uart.cpp (the UART's two directions and a host wired to it).
//
// Threading: the public calls may be made from any thread; each takes the
// lock. The UartSide calls are for the peer, which the core calls only with
// the lock held, and may not be made from anywhere else.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <queue>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "communication/hid_access.h"
#include "sim/peer.h"
#include "sim/uart_host.h"
#include "sim/unit.h"

namespace sim::detail {

// A cookie as the log writes it: "(1, 2, 3, 4)".
std::string cookie_str(const Cookie& c);

// One open handle of a host on the converter.
struct Handle {
  std::deque<std::vector<std::uint8_t>> reports;  // input reports not yet read
  bool dead = false;                              // unplugged, or the unit is gone
  std::string error;
};

class Core final : public UartSide {
 public:
  explicit Core(UnitConfig cfg);
  ~Core() override;
  Core(const Core&) = delete;
  Core& operator=(const Core&) = delete;

  void start();
  void stop();

  // Host side; any thread.
  std::shared_ptr<Handle> open(std::uint16_t vendor_id, std::uint16_t product_id);
  bool write(Handle& handle, const protocol::Report& report);
  std::optional<std::vector<std::uint8_t>> read(Handle& handle, int timeout_ms);
  void close(Handle& handle);
  std::string error(const Handle& handle) const;

  void plug();
  void unplug_now();
  bool is_plugged() const;
  std::vector<std::uint8_t> flash_copy() const;
  std::vector<std::uint8_t> eeprom_copy() const;
  bool hold_cookie(const Cookie& other);
  void release_cookie();
  std::optional<Cookie> holder() const;
  State current_state() const;
  bool wait_for_state(State state, double timeout) const;
  // Waits until `done` holds for the counters, at most `timeout` seconds.
  bool wait_for_counters(const std::function<bool(const Counters&)>& done, double timeout) const;
  Counters counters_copy() const;
  int divisor() const;
  // A line in the unit's log from outside (the socket server).
  void note(const std::string& text);
  // Fixed for the core's life; any thread.
  const std::string& serial() const { return cfg_.serial; }
  // The name the in-process access lists this converter under.
  const std::string& path() const { return path_; }

  // The world around the unit; any thread. Power off and on again: false
  // while unplugged, as the unit then has no power to cycle.
  bool power_cycle();
  bool app_print(std::string_view text);
  bool app_flood(long lines);
  bool resume();
  bool poke_flash(std::uint32_t address, std::uint8_t value);

  // A host on the unit's UART in place of the converter; any thread. While
  // one is attached, the converter cannot be opened. Attaching powers up a
  // unit that waits for a host.
  bool attach_uart_host(UartHost& host);
  void detach_uart_host();
  // The speed the host's end runs at; it applies at once, in both directions.
  void uart_host_speed(int baudrate);
  // Bytes the host wrote, paced out at the host's speed; returns how many the
  // line took (it holds at most UART_HOST_TX_BUFFER waiting bytes).
  std::size_t uart_host_write(std::span<const std::uint8_t> bytes);

  // UartSide, for the peer; called with the lock held.
  double now() const override { return t_now_; }
  using UartSide::send;
  void send(std::span<const std::uint8_t> bytes) override;
  std::size_t unsent() const override { return to_host_.bytes + (to_host_.busy ? 1 : 0); }
  void set_baudrate(int baudrate) override;
  void after(double delay, std::function<void()> fn) override;
  void reset() override;
  void set_state(State state) override;
  void log(const std::string& text) override;
  void unplug() override;
  Counters& counters() override { return counters_; }
  Memory& memory() override { return mem_; }
  const UnitConfig& config() const override { return cfg_; }

 private:
  using Clock = std::chrono::steady_clock;

  struct Event {
    double t;
    std::uint64_t seq;
    std::function<void()> fn;
  };
  struct Later {
    bool operator()(const Event& a, const Event& b) const { return a.t > b.t || (a.t == b.t && a.seq > b.seq); }
  };

  // One direction of the UART. An item is a byte with the divisor it is sent
  // at (toward the unit: -1, the converter's divisor when its turn comes), or
  // a speed change of the converter that waits its turn behind earlier bytes.
  struct Item {
    int byte;     // 0..255, or -1 for a speed change
    int divisor;  // the speed change's new divisor; for a byte toward the host the unit's divisor (0: loopback)
  };
  struct Line {
    std::deque<Item> queue;
    std::size_t bytes = 0;  // bytes (not speed changes) in the queue
    bool busy = false;      // a byte is on the wire
    double free_at = 0;
    // The byte on the wire; its arrival event carries `flight` and counts only while it matches.
    std::uint8_t flight_byte = 0;
    int flight_divisor = 0;
    std::uint64_t flight = 0;
    void clear(double t);
  };

  double clock() const;
  Clock::time_point time_point(double t) const;
  void at(double t, std::function<void()> fn);
  void kick();
  void run();

  void pump_to_unit();
  void pump_to_host();
  void deliver_to_unit(std::uint8_t byte, int tx_divisor);
  void deliver_to_host(std::uint8_t byte, int tx_divisor);
  bool noise(std::uint8_t& byte, std::string_view way);
  void schedule_in();
  void in_frame();
  bool in_work() const;
  bool host_has_room() const;
  void queue_control(const protocol::Report& report);
  void cookie_report(const Cookie& cookie);

  State state_locked() const;
  void power_up();
  void power_down();
  void plug_locked();
  void unplug_locked(bool by_fault);

  mutable std::mutex m_;
  std::condition_variable engine_cv_;
  mutable std::condition_variable host_cv_;
  // Told after every step of the simulation, for wait_for_counters.
  mutable std::condition_variable counters_cv_;
  std::thread engine_;
  bool started_ = false;
  bool stopping_ = false;
  bool kicked_ = false;
  bool host_dirty_ = false;  // something a waiting host thread looks at has changed
  int room_waiters_ = 0;     // host writes waiting for room in the transmit buffer
  Clock::time_point t0_;
  double t_now_ = 0;
  double last_log_ = 0;  // log times never go backwards, though steps may run a frame late
  std::uint64_t seq_ = 0;
  std::priority_queue<Event, std::vector<Event>, Later> events_;

  UnitConfig cfg_;
  std::string path_;
  Memory mem_;
  Counters counters_;
  std::mt19937 rng_;
  std::unique_ptr<UartPeer> peer_;

  // Converter.
  bool plugged_ = true;
  bool awaiting_host_ = false;  // powered down until a host opens the converter
  bool powered_ = false;
  State peer_state_ = State::off;
  std::uint64_t conv_epoch_ = 0;  // changes at every unplug
  std::uint64_t unit_epoch_ = 0;  // changes at every reset and power cycle of the unit
  int conv_divisor_;
  std::optional<Cookie> holder_;
  std::vector<std::shared_ptr<Handle>> handles_;
  double last_out_ = -1;
  double last_in_ = -1;
  bool in_scheduled_ = false;
  std::deque<protocol::Report> control_;  // version and cookie replies
  std::deque<std::uint8_t> rx_;                // UART bytes for the host
  bool overrun_pending_ = false;
  std::uint64_t overrun_lost_ = 0;
  bool byte_fault_fired_ = false;
  static constexpr int NOISE_LOG_LIMIT = 50;
  int noise_logged_ = 0;

  UartHost* uart_host_ = nullptr;  // wired to the UART in place of the converter

  Line to_unit_;
  Line to_host_;
  int unit_divisor_ = 0;
};

}  // namespace sim::detail
