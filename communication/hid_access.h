#pragma once
// The seam between the USB converter port and whatever reaches the converter:
// hidapi for real units, or the simulated unit (in this process, or over a
// local socket named by VELMOR_SIMULATOR).
//
// Threading: hid_access and set_hid_access may be called from any thread;
// a test sets its access before it starts the ports that use it. An access
// may be asked to list and open from several threads at once (one pass per
// converter). One open converter: see HidDevice below.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "protocol/converter.h"

namespace communication {

using protocol::REPORT_SIZE;
using protocol::Report;

// One open converter. `write` and `read` may be called from two threads at
// once (the port's caller writes while its reader thread reads); each backend
// makes that safe.
class HidDevice {
 public:
  virtual ~HidDevice() = default;
  // Sends one output report of 64 bytes (report id 0 is added where the
  // backend needs it). False when the report could not be sent; error() says why.
  virtual bool write(const Report& report) = 0;
  // One input report of up to 64 bytes within `timeout_ms`: empty when none
  // came in time, no result once the device has gone away.
  virtual std::optional<std::vector<std::uint8_t>> read(int timeout_ms) = 0;
  // Why the last write or read failed.
  virtual std::string error() const = 0;
  // The device's HID report descriptor; no result where the access cannot
  // read it, and error() then says why.
  virtual std::optional<std::vector<std::uint8_t>> report_descriptor();
};

// One present converter as enumeration sees it.
struct HidDeviceInfo {
  std::string path;    // what open_path() takes; unique among the present devices
  std::string serial;  // the USB serial number; empty when the device reports none

  bool operator==(const HidDeviceInfo&) const = default;
};

// The calls of one access object may run concurrently on any threads; each
// backend serialises what its library needs serialised.
class HidAccess {
 public:
  virtual ~HidAccess() = default;
  // Opens the first device with these ids; nullptr when none is present.
  virtual std::unique_ptr<HidDevice> open(std::uint16_t vendor_id, std::uint16_t product_id) = 0;
  // Every present device with these ids, the one open() takes first. Listing
  // does not claim anything: a device another program has open is listed too.
  // Backends that cannot list return none.
  virtual std::vector<HidDeviceInfo> enumerate(std::uint16_t vendor_id, std::uint16_t product_id);
  // Opens the device that enumerate() gave this path; nullptr when it is gone.
  virtual std::unique_ptr<HidDevice> open_path(const std::string& path);
  // What reaches the converters, for the trace: the library and its version.
  virtual std::string describe() const { return {}; }
  // Why no converter can be reached at all (the library failed to start);
  // empty when it started.
  virtual std::string start_error() const { return {}; }
  // What the person waiting should know of how the converters are reached,
  // looked at afresh at each call: a simulator socket named that is not
  // there (yet). Empty when nothing is amiss.
  virtual std::string warning() const { return {}; }
};

// The backend the USB port uses: the one installed by set_hid_access, else
// the simulator sockets named by VELMOR_SIMULATOR (see make_socket_access),
// else hidapi.
std::shared_ptr<HidAccess> hid_access();
// Installs a backend (tests install the in-process simulated unit); an empty
// pointer returns to the default choice.
void set_hid_access(std::shared_ptr<HidAccess> access);

// True when the system refuses this user the device a listing gave this path
// (the permission bits of a device node or socket). Paths that name no file,
// as on macOS, give false: nothing can be seen without opening them.
bool open_denied(const std::string& path);

std::shared_ptr<HidAccess> make_hidapi_access();
// `sockets`: one socket path, several separated by ':', or a folder whose
// sockets are each one converter (taken in name order, unit-2 before unit-10).
std::shared_ptr<HidAccess> make_socket_access(const std::string& sockets);

}  // namespace communication
