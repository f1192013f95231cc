#pragma once
// The seam between the serial port (Rs232) and whatever reaches the serial
// device: Qt SerialPort for adapters and pseudo-terminals, or a fake in tests.
//
// Threading: a SerialAccess may be asked for its list and may open ports from
// any thread, one call at a time. A SerialDevice belongs to the thread that
// opened it: every call on it, and its destruction, happen on that thread
// (the Qt backend ties its port object to that thread). Nothing calls back.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace communication {

struct SerialPortInfo {
  std::string device;       // the name to open: /dev/ttyUSB0, COM5
  std::string description;  // "n/a" when the system gives none
  std::string hwid;         // see usb_hardware_id; "n/a" for ports that are not USB
};

struct SerialSettings {
  int baudrate = 4800;
  bool rtscts = false;
  bool xonxoff = false;
  bool dsrdtr = false;
};

enum class ReadUntil {
  full,  // the requested number of bytes, or the time limit
  any,   // the first bytes that arrive, or the time limit
};

class SerialDevice {
 public:
  virtual ~SerialDevice() = default;
  // Takes effect at once, without closing the port.
  virtual bool set_baudrate(int baudrate) = 0;
  // Up to `max` bytes. A time limit of 0 polls once and returns what the
  // system has already received. Empty when nothing came in time; no result
  // when the device failed (error() says why).
  virtual std::optional<std::string> read(std::size_t max, double timeout, ReadUntil until) = 0;
  // True once every byte is handed to the device.
  virtual bool write(std::string_view bytes) = 0;
  virtual void close() = 0;
  // Why the last call failed.
  virtual std::string error() const = 0;
  // True once a failure has shown that the device is no longer there
  // (adapter pulled, other end of a pseudo-terminal closed). Asks nothing of
  // the device.
  virtual bool gone() const = 0;
  // Asks the system whether the device has hung up: a pulled adapter, or a
  // pseudo-terminal whose other end was closed or hung up, reads as end of
  // file, which some versions of the serial facility report as an error and
  // others only as a read that returns at once with nothing. Once true,
  // gone() is true as well.
  virtual bool hung_up() { return false; }
  // Sets the modem lines DTR and RTS (true: raised). False when the system
  // refused; error() says why.
  virtual bool set_modem_lines(bool dtr, bool rts) = 0;
};

struct SerialOpenResult {
  std::unique_ptr<SerialDevice> device;  // null when the port could not be opened
  std::string error;                     // one line, naming the port
  bool held = false;                     // another program has the port open
  bool denied = false;                   // this user may not open it
};

class SerialAccess {
 public:
  virtual ~SerialAccess() = default;
  // The serial ports of this computer, in the order the system gives them.
  virtual std::vector<SerialPortInfo> list_ports() = 0;
  virtual SerialOpenResult open(const std::string& device, const SerialSettings& settings) = 0;
  // False only when the device surely is not there (its node is missing),
  // so that a caller waiting for it to return need not list the ports,
  // which costs far more. True when that cannot be told cheaply.
  virtual bool may_be_present(const std::string& device) { return !device.empty(); }
};

// The backend Rs232 uses: the one installed by set_serial_access, else Qt SerialPort.
std::shared_ptr<SerialAccess> serial_access();
// Installs a backend; an empty pointer returns to Qt SerialPort.
void set_serial_access(std::shared_ptr<SerialAccess> access);

// Qt SerialPort, used from the caller's thread with its blocking waitFor
// calls: it needs neither a QCoreApplication nor a running event loop, on any
// thread. On threads without a Qt event dispatcher Qt would warn at each open
// and write that it cannot watch the port; the backend drops exactly that
// warning (a message handler installed once per process, which passes every
// other message on to the one before it).
std::shared_ptr<SerialAccess> make_qt_serial_access();

// The hardware id of a USB serial adapter as listed on Linux and macOS:
// "USB VID:PID=0403:6001 SER=A12345 LOCATION=1-1.2:1.0"; SER and LOCATION are
// left out when unknown.
struct UsbPortFacts {
  std::uint16_t vendor_id = 0;
  std::uint16_t product_id = 0;
  std::string serial_number;
  std::string location;
};
std::string usb_hardware_id(const UsbPortFacts& facts);
// The id Windows gives a port of FTDI's own driver: "FTDIBUS\COMPORT&VID_0403&PID_6001".
std::string ftdibus_hardware_id(std::uint16_t vendor_id, std::uint16_t product_id);

}  // namespace communication
