// The converter through hidapi (hidraw on Linux, IOKit on macOS, the HID
// class driver on Windows).
//
// hidapi keeps one error string per handle, and hid_read_timeout and
// hid_write both free and replace it: a read on one thread racing a write on
// another is a double free. The port's reader thread reads while the caller
// writes, so each open device gets two handles: one only read (by the reader
// thread alone), one only written (under a lock, which also guards its error
// text). Every platform lets a process open a device twice once
// platform::prepare_hidapi has run (macOS would otherwise seize the device
// for the first handle). One shared handle would instead make every write
// wait for the reader's current time slice.

#include <hidapi/hidapi.h>

#include <cwchar>
#include <mutex>

#include "communication/hid_access.h"
#include "platform/hid.h"

namespace communication {
namespace {

std::string narrow(const wchar_t* w) {
  if (!w) return "unknown error";
  std::string out;
  for (; *w; ++w) out += (*w < 128) ? static_cast<char>(*w) : '?';
  return out;
}

class HidapiDevice : public HidDevice {
 public:
  HidapiDevice(hid_device* reader, hid_device* writer) : reader_(reader), writer_(writer) {}
  ~HidapiDevice() override {
    hid_close(reader_);
    hid_close(writer_);
  }

  bool write(const Report& report) override {
    // Report id 0 (unnumbered reports) ahead of the 64 report bytes: the form
    // every platform's hidapi accepts.
    unsigned char buf[REPORT_SIZE + 1] = {0};
    for (std::size_t i = 0; i < REPORT_SIZE; ++i) buf[i + 1] = report[i];
    std::lock_guard lock(write_mutex_);
    if (hid_write(writer_, buf, sizeof buf) < 0) {
      error_ = narrow(hid_error(writer_));
      return false;
    }
    return true;
  }

  std::optional<std::vector<std::uint8_t>> read(int timeout_ms) override {
    unsigned char buf[REPORT_SIZE];
    int n = hid_read_timeout(reader_, buf, sizeof buf, timeout_ms);
    if (n < 0) return std::nullopt;
    return std::vector<std::uint8_t>(buf, buf + n);
  }

  std::string error() const override {
    std::lock_guard lock(write_mutex_);
    return error_;
  }

 private:
  hid_device* reader_;
  hid_device* writer_;
  mutable std::mutex write_mutex_;
  std::string error_;
};

class HidapiAccess : public HidAccess {
 public:
  HidapiAccess() {
    // hidapi's set-up is process-wide and not thread-safe.
    static std::once_flag once;
    std::call_once(once, [] {
      hid_init();
      platform::prepare_hidapi();
    });
  }

  std::unique_ptr<HidDevice> open(std::uint16_t vendor_id, std::uint16_t product_id) override {
    std::lock_guard lock(mutex_);  // enumeration and open are not thread-safe in hidapi
    hid_device_info* list = hid_enumerate(vendor_id, product_id);
    if (!list) return nullptr;
    std::string path = list->path ? list->path : "";
    hid_free_enumeration(list);
    return open_locked(path);
  }

  std::vector<HidDeviceInfo> enumerate(std::uint16_t vendor_id, std::uint16_t product_id) override {
    std::lock_guard lock(mutex_);
    std::vector<HidDeviceInfo> out;
    hid_device_info* list = hid_enumerate(vendor_id, product_id);
    for (auto* d = list; d; d = d->next) {
      if (!d->path) continue;
      out.push_back(HidDeviceInfo{d->path, d->serial_number ? narrow(d->serial_number) : std::string()});
    }
    hid_free_enumeration(list);
    return out;
  }

  std::unique_ptr<HidDevice> open_path(const std::string& path) override {
    std::lock_guard lock(mutex_);
    return open_locked(path);
  }

 private:
  // Two handles on the device: one only read by the port's reader thread, one
  // only written, so hidapi's per-handle error text is never touched by two
  // threads at once.
  std::unique_ptr<HidDevice> open_locked(const std::string& path) {
    hid_device* reader = hid_open_path(path.c_str());
    if (!reader) return nullptr;
    hid_device* writer = hid_open_path(path.c_str());
    if (!writer) {
      hid_close(reader);
      return nullptr;
    }
    return std::make_unique<HidapiDevice>(reader, writer);
  }

  std::mutex mutex_;
};

}  // namespace

std::shared_ptr<HidAccess> make_hidapi_access() { return std::make_shared<HidapiAccess>(); }

}  // namespace communication
