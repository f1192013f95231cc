#pragma once
// The FTDI serial port: the unit's UART wired to an FTDI USB-serial adapter,
// which the host sees as an ordinary serial port (a developer may also name
// any other serial device, a pseudo-terminal included). No converter sits in
// between: there is no cookie, no version and no connection to claim, and the
// UART speed is the speed of the host's own port.
//
// Threading: the port has no thread of its own. Open it, use it, close it and
// destroy it on one thread (the pass's or the console's). A read blocks that
// thread for at most its time limit, set_baudrate for 0.1 s, a write until
// the device has taken the bytes.

#include <memory>
#include <string>
#include <string_view>

#include "communication/port.h"
#include "communication/serial_access.h"
#include "util/clock.h"
#include "util/trace.h"

namespace communication {

// Hardware ids that mark an FTDI adapter: Windows' id for a port of FTDI's
// driver (matches only as the whole id), and the USB ids anywhere in the text.
inline constexpr std::string_view FTDI_WINDOWS_HWID = "FTDIBUS\\COMPORT&VID_0403&PID_6001";
inline constexpr std::string_view FTDI_USB_IDS = "0403:6001";
bool is_ftdi_adapter(std::string_view hwid);

// The order the port listing is sorted in: numbers inside names compare by
// value, so COM2 comes before COM10 and ttyUSB9 before ttyUSB10.
bool device_name_less(std::string_view a, std::string_view b);

// What a program shows after a failed open, before it ends.
inline constexpr std::string_view QUIT_PROMPT = "\nPress ENTER to quit.";

inline constexpr int RS232_OPEN_BAUDRATE = 4800;

class Rs232 : public Port {
 public:
  struct Opened {
    std::unique_ptr<Rs232> port;  // null when no port could be opened
    std::string error;            // then the reason, one line
    bool held = false;            // another program has the port open
    bool denied = false;          // this user may not open it
  };

  // Prints the serial ports of this computer, chooses the first FTDI adapter
  // in sorted order, or `device` when one is named (listed even when the
  // system does not list it, as with a pseudo-terminal), and opens it at
  // 4,800 baud with every flow control off. A failure prints the I/O error
  // lines and comes back as the result; the caller decides how to end.
  // `access` stands in for the installed serial backend. Every trace line of
  // the port goes to `out`. After the open both modem lines, DTR and RTS,
  // are raised, the same on every system (each has its own default), and
  // traced. Pauses and time limits are measured by `clock` (the process's
  // steady clock when none is given).
  static Opened open(const std::string& device = {}, std::shared_ptr<SerialAccess> access = nullptr,
                     trace::Tracer out = {}, std::shared_ptr<util::Clock> clock = nullptr);

  ~Rs232() override;
  Rs232(const Rs232&) = delete;
  Rs232& operator=(const Rs232&) = delete;

  // True until a read or write finds the device gone: a failure the system
  // reports, or a read that comes back at once with nothing while the system
  // says the device hung up.
  bool isconnected() override;
  // Nothing to claim: false at once, without traffic.
  bool get_version() override;
  // Waits 0.1 s first, so that the unit has taken the last byte at the old speed.
  void set_baudrate(int baudrate) override;
  void set_baudrate_now(int baudrate) override;
  bool write(std::string_view text) override;
  // The time limit given stays the port's read time limit.
  std::string read(std::size_t length, double timeout = 1.0) override;
  std::string read_some(std::size_t length, double timeout) override;
  void release() override;
  void close() override;

  const std::string& device_name() const { return name_; }
  std::string name() const override { return name_; }
  // The read time limit the port holds: 1.0 s from the open, then the last read's.
  double read_timeout() const { return timeout_; }

 private:
  enum class State { open, lost, closed };

  Rs232(std::unique_ptr<SerialDevice> device, std::string name, trace::Tracer out,
        std::shared_ptr<util::Clock> clock);
  std::string receive(std::size_t length, double timeout, ReadUntil until);
  void note_failure(std::string_view operation);

  std::unique_ptr<SerialDevice> port;
  std::string name_;
  trace::Tracer out_;
  std::shared_ptr<util::Clock> clock_;
  double timeout_ = 1.0;
  State state_ = State::open;
  // A write did not go out: the port counts as gone from then on.
  bool write_lost_ = false;
};

}  // namespace communication
