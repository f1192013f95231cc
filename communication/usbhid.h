#pragma once
// The USB converter port: the unit's USB-to-UART converter, a HID device
// with 64-byte reports. A reader thread sorts the incoming reports: data goes
// to the receive FIFO, version and cookie replies into fields the caller polls.
//
// Threading: the public calls come from one thread at a time (the link's);
// the reader thread shares only the state in Shared, under its lock or
// atomic. Ports of several converters may run on several threads at once.

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "communication/hid_access.h"
#include "communication/port.h"
#include "protocol/converter.h"
#include "util/clock.h"
#include "util/fifo.h"
#include "util/trace.h"

namespace communication {

using protocol::Cookie;

// Drawn once per process: every port the process creates is the same
// claimant to the converter.
extern const Cookie hid_cookie;

using protocol::MAX_DATA_PER_REPORT;
using protocol::REPORT_COOKIE;
using protocol::REPORT_OVERRUN;
using protocol::REPORT_SPEED;
using protocol::REPORT_VERSION;
using protocol::speed_divisor;
std::string cookie_text(const Cookie& c);

// Waits until no port of this process holds a converter any more, at most
// `timeout` seconds; true when none does. For a program on its way out after
// a stop request, while its passes give their converters back. Safe from
// any thread.
bool wait_until_released(double timeout);

// For a program that is about to be ended at once (a second stop signal):
// after a moment for the ports' own way out, gives back every converter this
// process may still hold, one report each, from the calling thread. The
// first claim registers it to run at such an end (platform::at_forced_end).
void give_back_claims_now();

class Hid : public Port {
 public:
  // Every trace line of the port, its reader thread's included, goes to `out`.
  explicit Hid(trace::Tracer out = {});
  // Gives the converter back when it is still held: a port dropped on any
  // way out (an exception, an early return) must not leave it claimed.
  ~Hid() override;
  Hid(const Hid&) = delete;
  Hid& operator=(const Hid&) = delete;

  // Claims the first free converter with these ids: the present ones are
  // tried in the order the HID access lists them, and one whose claim fails
  // (another program holds it) is closed again and skipped.
  bool connect(std::uint16_t vendor_id, std::uint16_t product_id);
  // Claims the converter that the HID access listed with this path.
  bool connect_path(const std::string& path);
  // True when the last failed claim was refused because another program's
  // cookie holds the converter (rather than no converter, or no reply).
  bool held_elsewhere() const { return held_elsewhere_; }
  // The converter this port opened last: path and serial number as listed
  // (the path is empty where the HID access cannot list).
  const HidDeviceInfo& device_info() const { return info_; }

  bool isconnected() override;
  bool get_version() override;
  void set_baudrate(int baudrate) override;
  void set_baudrate_now(int baudrate) override;
  bool write(std::string_view text) override;
  std::string read(std::size_t length, double timeout = 1.0) override;
  std::string read_some(std::size_t length, double timeout) override;
  // 1,024 on macOS, whose converter path handles shorter replies only.
  std::size_t max_read_chunk() const override;
  void release() override;
  void close() override;
  // The same, for a close the program means to follow with a new connect
  // (the console before a reprogramming pass): the "Sensor was
  // disconnected" banner is kept for a converter that really went away.
  void close_quietly() override;
  // The path of the converter opened last (device_info).
  std::string name() const override { return info_.path; }
  std::string serial_number() const override { return info_.serial; }
  bool writes_need_claim() const override { return true; }
  bool claimed() const override { return received_cookie() == cookie; }
  std::optional<std::string> other_holder() const override;

  // Every report leaves through here; a report that fails is lost, and
  // the result is false.
  bool _send(const std::vector<std::uint8_t>& data);
  // Every input report arrives through here.
  void _receive_raw(const std::vector<std::uint8_t>& data);

  std::array<std::uint8_t, 2> version() const;
  Cookie received_cookie() const;
  const Cookie cookie = hid_cookie;
  // The time the port's pauses, reply waits and read limits go by.
  std::shared_ptr<util::Clock> clock = util::steady_clock();

 private:
  // Everything the reader thread touches lives here, so that a reader that
  // outlives its port (it ends within 0.5 s of being told) never sees freed memory.
  struct Shared {
    mutable std::mutex mutex;
    std::condition_variable changed;
    std::shared_ptr<HidDevice> device;
    std::array<std::uint8_t, 2> version{0, 0};
    Cookie received_cookie{0, 0, 0, 0};
    unsigned version_replies = 0;
    unsigned cookie_replies = 0;
    bool reader_done = true;
    std::atomic<bool> running{false};
    // A close the program meant (before reprogramming): no disconnect banner.
    std::atomic<bool> quiet_close{false};
    util::Fifo<std::string> rx_queue;
    trace::Tracer out;
    // Taken around every claim and release report, so that a release from
    // another thread (the program ended at once) never crosses the port's own.
    std::timed_mutex claim_mutex;
    // The converter holds this process's cookie through this port, or may:
    // a claim went out whose answer the program's stop cut short. Under claim_mutex.
    bool owns = false;

    void receive(const std::vector<std::uint8_t>& data);
    // Sends the cookie report that gives the claim back, when the port owns
    // it; claim_mutex held.
    void give_back(const Cookie& cookie);
  };

  // A report of the converter protocol, given to _send with its first
  // `length` bytes (the rest are zeros), so that a failure traces only those.
  bool send_report(const protocol::Report& report, std::size_t length);
  static void _open(std::shared_ptr<Shared> s);
  std::shared_ptr<HidDevice> device() const;
  std::string take(std::size_t length);
  void stop_reader();
  // Starts the reader on `dev` and claims the converter; closes it again
  // when the claim fails.
  bool claim(std::unique_ptr<HidDevice> dev);
  // Waits, up to `limit`, for the converter to answer a version request
  // after it was opened; false only on the program's stop or a lost device.
  bool first_reply(double limit);
  // Adds this port to the process's held claims, or takes it out; nothing
  // when it is already so.
  void count_as_held(bool held);

  std::shared_ptr<Shared> s_;
  HidDeviceInfo info_;
  bool held_elsewhere_ = false;
  // A data report did not go out: the port counts as gone from then on.
  bool write_lost_ = false;
  std::string rx_string;  // taken from the queue, not yet returned; caller's thread only
  bool holds_claim_ = false;  // counted in the process's held claims; caller's thread only
  std::thread t;
};

}  // namespace communication
