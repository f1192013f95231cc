#pragma once
// The unit's firmware: the bootloader below 0x600 and the application above
// it, with the modem on the application's second UART.
//
// Threading: a Firmware is a UartPeer (sim/peer.h) and has no lock of its
// own: the unit calls it only with the unit's lock held, one call at a time,
// on whichever thread made the unit take the step. modem_reply may be called
// from any thread.

#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/bootloader.h"
#include "protocol/frame.h"
#include "sim/peer.h"

namespace sim {

class Firmware : public UartPeer {
 public:
  using Bytes = std::vector<std::uint8_t>;

  explicit Firmware(UartSide& side);
  void power_on() override;
  void power_off() override;
  void on_byte(std::uint8_t byte) override;
  bool print_line(std::string_view text) override;
  bool flood(long lines) override;
  bool resume() override;

  // The reply the modem gives to one command line (without its CR).
  static std::string modem_reply(std::string_view command);

 private:
  enum class Mode { off, boot, programming, app, relay };

  // Bootloader.
  void boot_start(std::string_view why);
  void announce();
  void window_over();
  bool app_present() const;
  void jump_to_application();
  void boot_byte(std::uint8_t byte);
  void frame_byte(std::uint8_t byte);
  void frame_done();
  void next_request();
  void execute(const Bytes& payload);
  // The handlers of the requests, one an opcode; `p` is the whole request,
  // which a pause fault keeps to carry out later.
  bool request_fault(std::string_view phase, const Bytes& p);
  void refuse(std::uint8_t op, std::string_view what);
  void read_info(const Bytes& p);
  void read_flash(const Bytes& p, const protocol::Request& req);
  void flash_crc(const Bytes& p, const protocol::Request& req);
  void erase_flash(const Bytes& p, const protocol::Request& req);
  void write_flash(const Bytes& p, protocol::Request req);
  void read_eeprom(const Bytes& p, const protocol::Request& req);
  void run_application(const Bytes& p);
  void reply(const Bytes& payload);
  void confirm(std::uint8_t op);
  void read_reply(Bytes data);
  bool flash_set(std::uint32_t address, std::uint8_t value);
  void log_stuck(std::string_view what, const std::vector<std::uint32_t>& kept);
  bool unplug_fault(std::string_view phase);
  bool reset_fault(std::string_view phase);
  bool phase_fault(std::string_view phase);
  bool pause_fault(std::string_view phase, std::function<void()> go_on);
  void unlock();

  // Application.
  void start_application();
  void app_byte(std::uint8_t byte);
  void relay_byte(std::uint8_t byte);
  void modem_char(std::uint8_t byte);
  void debug_tick();
  void flood_step();
  void reboot(std::string_view why);

  UartSide& side_;
  const UnitConfig& cfg_;
  Mode mode_ = Mode::off;
  bool start_in_app_;
  std::string tail_;  // the last characters received, for the handshake texts

  protocol::FrameDecoder decoder_;
  std::deque<Bytes> requests_;
  bool busy_ = false;  // an erase or write is under way
  int refused_writes_ = 0;
  int refused_erases_ = 0;
  int phase_seen_ = 0;
  bool unplug_fired_ = false;
  int reset_seen_ = 0;
  bool reset_fired_ = false;
  int pause_seen_ = 0;
  bool pause_fired_ = false;
  std::string paused_at_;
  std::function<void()> held_;  // what the pause fault holds, until resume()
  bool silence_logged_ = false;  // once per start of the bootloader

  bool announced_ = false;
  bool echo_ = false;
  bool caret_ = false;
  int carets_ = 0;
  bool rebooting_ = false;
  std::string modem_line_;
  long ticks_ = 0;
  double app_started_at_ = 0;
  // Counts the application's starts, so that a start-up cut short by a reset
  // prints nothing.
  std::uint64_t app_runs_ = 0;
  static constexpr double APP_STARTUP_S = 0.05;
  bool power_on_reset_ = true;  // the reset flag the application reads and clears at its start
  long flood_left_ = 0;         // lines of a flood still to print
  long flood_total_ = 0;
  long flood_done_ = 0;
};

}  // namespace sim
