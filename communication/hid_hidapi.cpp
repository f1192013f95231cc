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
//
// Enumerating, opening and closing touch hidapi's process-wide state and
// must not overlap: all three run under one lock, closing included, which
// may happen on the port's reader thread.

#include <hidapi/hidapi.h>

#include <fmt/format.h>

#if HID_API_VERSION < HID_API_MAKE_VERSION(0, 14, 0) && (defined(__unix__) || defined(__APPLE__))
#include <dlfcn.h>
#endif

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

// Enumeration, opening and closing, for the whole process.
std::mutex& hidapi_lock() {
  static std::mutex m;
  return m;
}

// hid_get_report_descriptor came with hidapi 0.14. Built against an older
// header, the call is looked up in the library that runs, which may be newer.
using DescriptorCall = int (*)(hid_device*, unsigned char*, size_t);
DescriptorCall descriptor_call() {
#if HID_API_VERSION >= HID_API_MAKE_VERSION(0, 14, 0)
  return &hid_get_report_descriptor;
#elif defined(__unix__) || defined(__APPLE__)
  static const auto call = reinterpret_cast<DescriptorCall>(dlsym(RTLD_DEFAULT, "hid_get_report_descriptor"));
  return call;
#else
  return nullptr;
#endif
}

class HidapiDevice : public HidDevice {
 public:
  HidapiDevice(hid_device* reader, hid_device* writer) : reader_(reader), writer_(writer) {}
  ~HidapiDevice() override {
    std::lock_guard lock(hidapi_lock());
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
    if (n < 0) {
      // The reader thread is the only one in this handle, so its error text is safe to take.
      std::string why = narrow(hid_error(reader_));
      std::lock_guard lock(write_mutex_);
      error_ = std::move(why);
      return std::nullopt;
    }
    return std::vector<std::uint8_t>(buf, buf + n);
  }

  std::optional<std::vector<std::uint8_t>> report_descriptor() override {
    std::lock_guard lock(write_mutex_);  // the written handle, never read
    const DescriptorCall call = descriptor_call();
    if (!call) {
      error_ = fmt::format("hidapi {} cannot read report descriptors (0.14 and later can)", hid_version_str());
      return std::nullopt;
    }
    std::vector<std::uint8_t> buf(HID_API_MAX_REPORT_DESCRIPTOR_SIZE);
    int n = call(writer_, buf.data(), buf.size());
    if (n < 0) {
      error_ = narrow(hid_error(writer_));
      return std::nullopt;
    }
    buf.resize(static_cast<std::size_t>(n));
    return buf;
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
    static std::string failed;
    std::call_once(once, [] {
      std::lock_guard lock(hidapi_lock());
      if (hid_init() != 0) failed = fmt::format("hid_init failed: {}", narrow(hid_error(nullptr)));
      platform::prepare_hidapi();
    });
    start_error_ = failed;
  }

  std::string describe() const override { return fmt::format("hidapi {}", hid_version_str()); }
  std::string start_error() const override { return start_error_; }

  std::unique_ptr<HidDevice> open(std::uint16_t vendor_id, std::uint16_t product_id) override {
    std::lock_guard lock(hidapi_lock());
    hid_device_info* list = hid_enumerate(vendor_id, product_id);
    if (!list) return nullptr;
    std::string path = list->path ? list->path : "";
    hid_free_enumeration(list);
    return open_locked(path);
  }

  std::vector<HidDeviceInfo> enumerate(std::uint16_t vendor_id, std::uint16_t product_id) override {
    std::lock_guard lock(hidapi_lock());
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
    std::lock_guard lock(hidapi_lock());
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

  std::string start_error_;
};

}  // namespace

std::shared_ptr<HidAccess> make_hidapi_access() { return std::make_shared<HidapiAccess>(); }

}  // namespace communication
