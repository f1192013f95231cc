#pragma once
// The simulated Velmor unit: its USB converter (64-byte HID reports, speed
// divisor, version, cookie, overrun), the UART behind it paced in real time,
// and on the unit's side the bootloader and the application with its modem,
// or a plain echo for link tests. It is how the tool is run, tested and
// measured without hardware, so it answers as a unit does, faults included.
//
// Threading: a Unit runs one simulation thread of its own, which carries out
// every timed step (UART bytes, USB frames, the firmware's timers). Its
// calls, and those of the HID devices its access opens, may be made from any
// thread at once; each takes the unit's lock for a moment, and only the
// waits (wait_for_state, wait_for_counters, a device's read and write) hold
// the caller. Construct and destroy it on its owner's thread, after every
// server that serves it has ended. The log callback (UnitConfig::log) runs
// with the unit's lock held, one call at a time, on whichever thread made
// the unit take the step: the simulation thread for timed steps, a host's
// thread for its opens, closes, claims and writes, and the thread that
// called plug, unplug, say, flood, power_cycle, resume or poke_flash (a
// server's thread for the notes it adds). A SocketServer carries its
// connections on threads of its own; its own calls may come from any thread.

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "communication/hid_access.h"
#include "communication/sim_socket.h"
#include "image/image.h"
#include "protocol/converter.h"

namespace sim {

using protocol::Cookie;

// The converter cannot tell hosts apart (a report carries no sender), so it
// forwards data reports to the UART while any cookie holds it and drops them
// while it is free; input reports go to every open handle. A speed report
// takes effect once the bytes sent before it have left, as reports are
// handled in order.
//
// Sizes and rates of the converter. A full-speed interrupt endpoint moves at
// most one report per 1 ms frame in each direction.
inline constexpr std::size_t CONVERTER_TX_BUFFER = 256;  // bytes waiting for the UART toward the unit
inline constexpr std::size_t CONVERTER_RX_BUFFER = 512;  // UART bytes waiting for the host
inline constexpr std::size_t HOST_REPORT_BUFFER = 32;    // input reports a host keeps unread
inline constexpr double USB_FRAME = 0.001;
// A host write that the converter keeps refusing (buffer full) fails after this long.
inline constexpr double OUT_REPORT_TIMEOUT = 5.0;

// The converter's speed divisor for a speed in baud: the same formula the
// host uses to ask for a speed.
using protocol::speed_divisor;

// The bootloader's CRC over flash, per byte: see UnitConfig::crc_byte_time.
inline constexpr double CRC_BYTE_TIME = 5e-6;

// Faults on demand. Each unplug and reset fault fires once per unit. Every
// fault writes a line beginning with "fault:" to the unit's log when it fires.
struct Faults {
  // Unplug when the unit reaches this phase: "entry" (BOOT_UNLOCK received),
  // "info", "read", "crc", "erase", "write", "eeprom", "run" (the requests of
  // those opcodes) or "restart" (APP_RESTART received). Empty: never.
  std::string unplug_at;
  int unplug_at_count = 1;  // at the Nth occurrence of that phase
  // Unplug once this many bytes have reached the unit over its UART (< 0: never).
  long long unplug_after_bytes = -1;
  // After an unplug caused by a fault, plug in again after this long (< 0: stay unplugged).
  double replug_after = -1;
  // Noise on the UART, both directions: per byte, the chance that it is lost
  // or that one of its bits flips. Deterministic for a given seed and traffic.
  double drop_rate = 0;
  double corrupt_rate = 0;
  std::uint32_t seed = 1;
  bool silent_bootloader = false;   // never announces itself
  bool unanswered_unlock = false;   // BOOT_UNLOCK is taken for noise
  int refuse_write = 0;             // the first N write requests are refused
  int refuse_erase = 0;             // the first N erase requests are refused
  std::optional<Cookie> held_by;    // another host holds the converter from the start
  double held_for = -1;             // ... and gives it back after this long (< 0: never)

  // Faults of a unit that acknowledges what it did not do.
  // This many flash bytes of the application area, at addresses drawn from
  // the seed, keep the value they had whatever is written or erased.
  int stuck_bytes = 0;
  // Erase requests are confirmed but leave the flash as it was; writes still
  // only clear bits, so what follows reads back as old AND new.
  bool skip_erase = false;
  // Flash and EEPROM read replies come this many bytes short (with a valid CRC).
  int short_read = 0;
  // Reset at a phase (the names of unplug_at), at its Nth occurrence: the
  // request is lost and the bootloader starts again, announcing itself.
  std::string reset_at;
  int reset_at_count = 1;
  // Erase and write replies carry a valid CRC but echo the other one's opcode
  // (the work itself is done).
  bool wrong_opcode_reply = false;
  // How the flash CRC request (opcode 0x02) is answered: "" the CRC-16 low
  // byte first; "high-first" the same value high byte first, as a bootloader
  // of another build might; "silent" not at all; "refused" with a refusal, as
  // a bootloader that does not know the request.
  std::string crc_reply;
  // Hold the unit at a phase (the names of unplug_at), at its Nth occurrence:
  // what it received waits, unanswered, until resume() (the "continue"
  // command), so that a test can act while a pass stands at a known point.
  // A reset or loss of power drops what was held.
  std::string pause_at;
  int pause_at_count = 1;

  static bool valid_phase(std::string_view phase);
  static bool valid_crc_reply(std::string_view how);
};

struct UnitConfig {
  int hardware_id = 51;
  int revision = 1;
  int bootloader_version = 0x0202;  // 0x0202 (2.2), 0x0301 (3.1), 0x03FF (3.255), anything else
  int device_id = 0x5440;           // in the information record
  int app_baudrate = 115200;        // the application's UART speed (4800 for models other than 7051)
  bool running = false;             // false: powered down until a host opens the converter
  std::optional<image::ImageDict> flash_in;  // what flash holds at the start; rows below 64 KB are laid
  std::optional<std::vector<std::uint8_t>> eeprom_in;  // EEPROM content; seeded from eeprom_seed without it
  std::uint32_t eeprom_seed = 7051;
  std::size_t eeprom_size = 1024;   // 256 or 1024; addresses wrap around
  double start_window = 2.0;        // how long the bootloader waits for BOOT_UNLOCK after starting
  double block_erase_time = 0.002, block_write_time = 0.002;  // per 64-byte block
  // Per flash byte of a CRC request: the PIC18 bootloader reads each byte
  // (TBLRD) and shifts it through CRC-16 bit by bit without a table, about
  // 10 instruction cycles a bit, 80 a byte, at 16 MIPS (64 MHz): 5 us.
  double crc_byte_time = CRC_BYTE_TIME;
  std::array<std::uint8_t, 2> converter_version{1, 4};
  // The converter's USB serial number; units served side by side differ in it.
  std::string serial = "VSIM0001";
  Faults faults;
  // Seconds between the bursts of debug lines the application prints on its own; 0: it keeps silent.
  double debug_period = 0.5;
  bool echo_peer = false;           // a plain echo on the UART in place of bootloader and application
  int echo_baudrate = 0;            // the echo's speed; 0: a loopback that runs at the converter's speed
  // What the unit sees (power, speeds, claims, entry, requests, unplug), one
  // line each. Called with the unit's lock held, on whichever thread made the
  // unit take the step (see the threading note at the top): it must not call
  // back into the unit, and should not block.
  std::function<void(const std::string&)> log;
};

enum class State { unplugged, off, bootloader, programming, application, relay, echo };
std::string_view state_name(State state);

struct Counters {
  std::uint64_t out_reports = 0;          // reports accepted from hosts
  std::uint64_t in_reports = 0;           // reports sent to hosts
  std::uint64_t ignored_data_reports = 0; // data reports while no host held the converter
  std::uint64_t lost_in_reports = 0;      // input reports a host's full buffer could not take
  std::uint64_t uart_to_unit = 0;         // bytes the unit received on its UART
  std::uint64_t uart_to_host = 0;         // bytes the unit sent that reached the converter
  std::uint64_t uart_dropped = 0;         // bytes lost by the noise fault
  std::uint64_t uart_corrupted = 0;       // bytes changed by the noise fault
  std::uint64_t overruns = 0;             // times the converter's receive buffer overflowed
  std::uint64_t overrun_bytes = 0;        // bytes lost that way
  std::uint64_t claims = 0, releases = 0, refused_claims = 0;
  std::uint64_t power_ups = 0;
  std::uint64_t announces = 0;            // BOOT_ANNOUNCE sent
  std::uint64_t unlocks = 0;              // BOOT_UNLOCK answered
  std::uint64_t app_starts = 0;
  std::uint64_t app_announces = 0;        // APP_ANNOUNCE sent
  std::uint64_t bad_frames = 0;           // request frames with a wrong CRC or no opcode
  std::array<std::uint64_t, 256> requests{};  // request frames with a good CRC, by opcode
};

namespace detail {
class Core;
}

class Unit {
 public:
  explicit Unit(UnitConfig cfg);
  ~Unit();  // stops all its threads; open handles fail from then on
  Unit(const Unit&) = delete;
  Unit& operator=(const Unit&) = delete;

  // The converter as this process sees it, for tests: open() gives a handle
  // while the converter is plugged in, nullptr otherwise; enumerate() lists it
  // under a name of its own, unique in the process.
  std::shared_ptr<communication::HidAccess> hid_access();

  // Unplug at any moment: open handles fail their reads and writes and the
  // unit loses power. Plugging in again powers it up (bootloader start).
  void plug();
  void unplug();
  bool plugged() const;

  // The world around the unit, as velmor-unit-sim's standard input drives it.
  // Power off and on again (the bootloader starts); false while unplugged.
  bool power_cycle();
  // The application prints `text` as a line, or `lines` numbered lines as
  // fast as its UART allows; false when no application is running.
  bool say(std::string_view text);
  bool flood(long lines);
  // A unit held by the pause fault goes on with what it was holding; false
  // when it holds nothing.
  bool resume();
  // One flash byte of the application area takes `value` behind the host's
  // back, as an application that writes its own flash would; false for an
  // address outside 0x600-0xFFFF.
  bool poke_flash(std::uint32_t address, std::uint8_t value);

  std::vector<std::uint8_t> flash() const;   // 64 KB snapshot
  std::vector<std::uint8_t> eeprom() const;
  // Flash lines of 16 bytes that hold anything but 0xFF, as rows, within [start, end].
  image::ImageDict flash_dict(std::uint32_t start = 0, std::uint32_t end = 0xFFFF) const;

  // Another host claims the converter: true when it holds it afterwards.
  bool hold_cookie(Cookie other);
  // Whoever holds the converter gives it back.
  void release_cookie();
  std::optional<Cookie> cookie_holder() const;

  State state() const;
  // Waits until the unit is in `state`; false when the time limit passed first.
  bool wait_for_state(State state, double timeout) const;
  // Waits until `done` holds for the unit's counters, at most `timeout` seconds.
  bool wait_for_counters(const std::function<bool(const Counters&)>& done, double timeout) const;
  Counters counters() const;
  int converter_baudrate_divisor() const;

  // Internal: the socket server and the access objects share the unit's core.
  std::shared_ptr<detail::Core> core() const { return core_; }

 private:
  std::shared_ptr<detail::Core> core_;
};

// The converters of several units in this process as one access, for tests
// of a host that serves several units: open() takes the first plugged in,
// enumerate() lists the plugged-in ones in this order with their serial
// numbers. Access objects keep working (their devices failing) after a Unit ends.
std::shared_ptr<communication::HidAccess> hid_access(const std::vector<Unit*>& units);

// Serves the unit's converter on a Unix-domain stream socket, or on a TCP
// port of the loopback address, one connection per host (see
// communication/sim_socket.h). The unit must outlive the server.
class SocketServer {
 public:
  SocketServer(Unit& unit, std::string path);
  // Port 0: the system picks a free one; address() names it.
  SocketServer(Unit& unit, communication::sim_socket::TcpAddress address);
  ~SocketServer();  // closes every connection and removes the socket file
  SocketServer(const SocketServer&) = delete;
  SocketServer& operator=(const SocketServer&) = delete;

  // False when the socket could not be set up; error() says why.
  bool listening() const;
  const std::string& error() const;
  std::size_t connections() const;
  // What a host names in VELMOR_SIMULATOR to reach it: the socket path, or
  // "tcp:127.0.0.1:PORT" with the port it listens on.
  std::string address() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace sim
