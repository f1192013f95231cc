// A strict hidapi for tests: one converter (04D8:1B6E, 64-byte reports,
// unnumbered) whose reports travel to and from a running velmor-unit-sim,
// behaving as hidapi documents on one platform and counting every call that
// breaks hidapi's contract. Preloaded into the unmodified programs
// (LD_PRELOAD), it takes the place of the system's hidapi.
//
// Environment:
//   VELMOR_STANDIN_SOCKET      the simulator's socket: the one converter
//   VELMOR_STANDIN_MODE        linux (63 input reports kept, new ones dropped
//                              when full), windows (64 kept, the oldest
//                              dropped; a write must be exactly 65 bytes) or
//                              macos (30 kept, the oldest dropped)
//   VELMOR_STANDIN_REPORT      file rewritten at load and after every
//                              violation: "violations N", then one line each
//   VELMOR_STANDIN_STALL_MS    the first read after the first flash read
//                              request that follows a flash write stalls this
//                              long (a reader thread held up during the
//                              read-back) while input keeps arriving
//   VELMOR_STANDIN_DESCRIPTOR  plain (default), numbered or short: the report
//                              descriptor the converter shows
//   VELMOR_STANDIN_INIT_FAIL   1: hid_init fails
//
// The device path is the socket's path; a socket this user may not open is
// listed but fails to open, as a device node without permission does.
// The simulator's unplug closes the connections: reads then return -1, writes
// fail, and enumeration finds nothing.

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <hidapi/hidapi.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <memory>
#include <mutex>
#include <set>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "communication/sim_socket.h"
#include "communication/sim_socket_posix.h"
#include "protocol/bootloader.h"
#include "protocol/converter.h"
#include "protocol/frame.h"

namespace {

namespace sock = communication::sim_socket;
using Report = protocol::Report;
constexpr std::size_t REPORT = protocol::REPORT_SIZE;

struct Config {
  std::string socket;
  std::string mode = "linux";
  std::string report;
  int stall_ms = 0;
  std::string descriptor = "plain";
  bool init_fail = false;
  std::size_t kept = 63;
  bool drop_oldest = false;
};

const char* env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

Config read_config() {
  {
    Config c;
    c.socket = env("VELMOR_STANDIN_SOCKET");
    if (*env("VELMOR_STANDIN_MODE")) c.mode = env("VELMOR_STANDIN_MODE");
    c.report = env("VELMOR_STANDIN_REPORT");
    c.stall_ms = std::atoi(env("VELMOR_STANDIN_STALL_MS"));
    if (*env("VELMOR_STANDIN_DESCRIPTOR")) c.descriptor = env("VELMOR_STANDIN_DESCRIPTOR");
    c.init_fail = std::string(env("VELMOR_STANDIN_INIT_FAIL")) == "1";
    if (c.mode == "windows") {
      c.kept = 64;
      c.drop_oldest = true;
    } else if (c.mode == "macos") {
      c.kept = 30;
      c.drop_oldest = true;
    } else {
      c.mode = "linux";
    }
    return c;
  }
}

Config& config_slot() {
  static Config c = read_config();
  return c;
}

const Config& config() { return config_slot(); }

// ---- violations ----------------------------------------------------------

std::mutex report_mutex;
std::vector<std::string> violations;

void write_report_locked() {
  const auto& path = config().report;
  if (path.empty()) return;
  std::string tmp = path + ".tmp" + std::to_string(::getpid());
  {
    std::ofstream out(tmp, std::ios::trunc);
    out << "violations " << violations.size() << "\n";
    for (const auto& v : violations) out << v << "\n";
  }
  std::rename(tmp.c_str(), path.c_str());
}

void violation(const std::string& what) {
  std::lock_guard lock(report_mutex);
  violations.push_back(what);
  std::fprintf(stderr, "hidapi stand-in: contract violation: %s\n", what.c_str());
  write_report_locked();
}

__attribute__((constructor)) void at_load() {
  std::lock_guard lock(report_mutex);
  write_report_locked();
}

// ---- who is inside which call --------------------------------------------

// Notified whenever a call starts, for the self-test's waits.
std::mutex busy_mutex;
std::condition_variable busy_changed;
std::atomic<int> global_inside{0};

void note_busy() {
  { std::lock_guard lock(busy_mutex); }
  busy_changed.notify_all();
}

// enumerate, open, close, init and exit must not overlap one another.
struct GlobalCall {
  explicit GlobalCall(const char* fn) {
    if (global_inside.fetch_add(1) > 0)
      violation(std::string(fn) + " while another thread was inside enumerate, open, close, init or exit");
    note_busy();
  }
  ~GlobalCall() { global_inside.fetch_sub(1); }
};

std::mutex global_error_mutex;
std::wstring global_error = L"Success";

void set_global_error(const std::wstring& text) {
  std::lock_guard lock(global_error_mutex);
  global_error = text;
}

// ---- the device ------------------------------------------------------------

// Input reports as the platform's HID layer keeps them for one open handle.
struct Handle {
  int fd = -1;
  sock::ReportReader reader;  // the pump's alone
  std::mutex write_mutex;     // hid_write may be entered twice at once (a violation, but the wire must survive it)
  std::atomic<int> inside{0};
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<Report> queue;
  bool gone = false;
  bool stop = false;
  std::wstring error = L"Success";
  std::size_t received = 0;  // input reports taken from the converter, kept or not
  std::size_t kept = 0;      // the platform's queue, fixed when opened
  bool drop_oldest = false;
  std::thread pump;

  void set_error(const std::wstring& text) {
    std::lock_guard lock(mutex);
    error = text;
  }
  bool is_gone() {
    std::lock_guard lock(mutex);
    return gone;
  }

  // The operating system's side: takes every report the converter sends,
  // whether or not anybody reads, and keeps as many as the platform does.
  void run_pump() {
    for (;;) {
      {
        std::lock_guard lock(mutex);
        if (stop) return;
      }
      std::uint8_t block[sock::REPORT_BYTES];
      auto got = reader.read(fd, block, 50);
      if (got == sock::Io::again) continue;
      std::lock_guard lock(mutex);
      if (got != sock::Io::done) {
        gone = true;
        changed.notify_all();
        return;
      }
      Report r{};
      std::memcpy(r.data(), block, r.size());
      ++received;
      changed.notify_all();
      if (queue.size() >= kept) {
        if (!drop_oldest) continue;  // hidraw: the newest is lost
        queue.pop_front();
      }
      queue.push_back(r);
      changed.notify_all();
    }
  }
};

std::mutex handles_mutex;
std::set<Handle*> live;
// Closed handles stay allocated, so that a later call with one is seen and
// never touches freed memory.
std::vector<std::unique_ptr<Handle>> graveyard;

// One call on a handle: the handle must be open, and no other thread inside it.
struct HandleCall {
  Handle* h = nullptr;
  HandleCall(hid_device* dev, const char* fn) {
    auto* cand = reinterpret_cast<Handle*>(dev);
    {
      std::lock_guard lock(handles_mutex);
      if (live.count(cand)) h = cand;
    }
    if (!h) {
      violation(std::string(fn) + " on a closed or unknown handle");
      return;
    }
    if (h->inside.fetch_add(1) > 0) violation(std::string(fn) + " while another thread was inside the same handle");
    note_busy();
  }
  ~HandleCall() {
    if (h) h->inside.fetch_sub(1);
  }
  explicit operator bool() const { return h != nullptr; }
};

// For the self-test: an enumeration that stays inside until let go.
std::mutex hold_mutex;
std::condition_variable hold_changed;
bool hold_next = false;

void hold_if_asked() {
  std::unique_lock lock(hold_mutex);
  hold_changed.wait(lock, [] { return !hold_next; });
}

// ---- the read-back stall ----------------------------------------------------

std::mutex frames_mutex;
protocol::FrameDecoder frames;
bool seen_flash_write = false;
std::atomic<bool> stall_armed{false};
bool stall_done = false;

// Watches the bootloader requests inside the data reports going out.
void watch_output(const Report& report) {
  if (config().stall_ms <= 0) return;
  auto out = protocol::parse_output_report(report);
  if (out.kind != protocol::OutputReport::Kind::data) return;
  std::lock_guard lock(frames_mutex);
  std::span<const std::uint8_t> rest(out.data);
  while (!rest.empty()) {
    rest = rest.subspan(frames.feed(rest));
    if (!frames.complete()) continue;
    auto payload = protocol::strip_crc(frames.body());
    frames.reset();
    if (!payload || payload->empty()) continue;
    if ((*payload)[0] == protocol::OP_WRITE_FLASH) seen_flash_write = true;
    if ((*payload)[0] == protocol::OP_READ_FLASH && seen_flash_write && !stall_done) {
      stall_done = true;
      stall_armed = true;
    }
  }
}

// ---- the socket ---------------------------------------------------------------

bool is_our_path(const char* path) { return path && !config().socket.empty() && config().socket == path; }

// The system refuses this user the socket, as it would a device node.
bool denied(const std::string& path) {
  return ::access(path.c_str(), R_OK | W_OK) != 0 && (errno == EACCES || errno == EPERM);
}

// Connects and takes the hello: only a plugged-in converter greets.
int connect_hello(const std::string& path, sock::Hello& hello) {
  int fd = sock::connect_stream(path);
  if (fd < 0) return -1;
  sock::ReportReader reader;
  std::uint8_t buf[sock::REPORT_BYTES];
  auto parsed = reader.read(fd, buf, sock::HELLO_TIMEOUT_MS) == sock::Io::done ? sock::parse_hello(buf, sizeof buf)
                                                                               : std::nullopt;
  if (!parsed || parsed->vendor_id != protocol::VENDOR_ID || parsed->product_id != protocol::PRODUCT_ID) {
    ::close(fd);
    return -1;
  }
  hello = *parsed;
  return fd;
}

wchar_t* wide(const std::string& s) {
  auto* w = static_cast<wchar_t*>(std::calloc(s.size() + 1, sizeof(wchar_t)));
  for (std::size_t i = 0; i < s.size(); ++i) w[i] = static_cast<unsigned char>(s[i]);
  return w;
}

// A vendor-defined collection with one 64-byte input and one 64-byte output
// report; `numbered` puts them under report id 1, `short` makes input 32 bytes.
std::vector<unsigned char> descriptor() {
  const std::string& kind = config().descriptor;
  std::vector<unsigned char> d = {0x06, 0x00, 0xFF, 0x09, 0x01, 0xA1, 0x01};
  if (kind == "numbered") d.insert(d.end(), {0x85, 0x01});
  const unsigned char in_count = kind == "short" ? 32 : 64;
  d.insert(d.end(), {0x15, 0x00, 0x26, 0xFF, 0x00, 0x75, 0x08, 0x95, in_count, 0x09, 0x01, 0x81, 0x02,
                     0x95, 0x40, 0x09, 0x01, 0x91, 0x02, 0xC0});
  return d;
}

}  // namespace

// ---- hidapi ---------------------------------------------------------------------

extern "C" {

int HID_API_EXPORT hid_init(void) {
  GlobalCall call("hid_init");
  if (config().init_fail) {
    set_global_error(L"hid_init: the stand-in was told to fail");
    return -1;
  }
  return 0;
}

int HID_API_EXPORT hid_exit(void) {
  GlobalCall call("hid_exit");
  return 0;
}

hid_device_info HID_API_EXPORT* hid_enumerate(unsigned short vendor_id, unsigned short product_id) {
  GlobalCall call("hid_enumerate");
  hold_if_asked();
  if ((vendor_id && vendor_id != protocol::VENDOR_ID) || (product_id && product_id != protocol::PRODUCT_ID))
    return nullptr;
  const std::string& path = config().socket;
  if (path.empty() || ::access(path.c_str(), F_OK) != 0) return nullptr;
  sock::Hello hello;
  if (!denied(path)) {
    int fd = connect_hello(path, hello);
    if (fd < 0) return nullptr;  // no converter plugged in
    ::close(fd);
  }
  auto* info = static_cast<hid_device_info*>(std::calloc(1, sizeof(hid_device_info)));
  info->path = strdup(path.c_str());
  info->vendor_id = protocol::VENDOR_ID;
  info->product_id = protocol::PRODUCT_ID;
  info->serial_number = wide(hello.serial);
  info->manufacturer_string = wide("Velmor");
  info->product_string = wide("USB-UART converter");
  info->usage_page = 0xFF00;
  info->usage = 1;
  info->bus_type = HID_API_BUS_USB;
  return info;
}

void HID_API_EXPORT hid_free_enumeration(hid_device_info* devs) {
  while (devs) {
    hid_device_info* next = devs->next;
    std::free(devs->path);
    std::free(devs->serial_number);
    std::free(devs->manufacturer_string);
    std::free(devs->product_string);
    std::free(devs);
    devs = next;
  }
}

hid_device HID_API_EXPORT* hid_open_path(const char* path) {
  GlobalCall call("hid_open_path");
  if (!is_our_path(path)) {
    set_global_error(L"hid_open_path: no such device");
    return nullptr;
  }
  if (denied(path)) {
    set_global_error(L"hid_open_path: Permission denied");
    return nullptr;
  }
  sock::Hello hello;
  int fd = connect_hello(path, hello);
  if (fd < 0) {
    set_global_error(L"hid_open_path: no such device");
    return nullptr;
  }
  auto h = std::make_unique<Handle>();
  h->fd = fd;
  h->kept = config().kept;
  h->drop_oldest = config().drop_oldest;
  Handle* raw = h.release();
  raw->pump = std::thread([raw] { raw->run_pump(); });
  std::lock_guard lock(handles_mutex);
  live.insert(raw);
  return reinterpret_cast<hid_device*>(raw);
}

hid_device HID_API_EXPORT* hid_open(unsigned short vendor_id, unsigned short product_id, const wchar_t*) {
  if ((vendor_id != protocol::VENDOR_ID) || (product_id != protocol::PRODUCT_ID)) {
    set_global_error(L"hid_open: no such device");
    return nullptr;
  }
  return hid_open_path(config().socket.c_str());
}

void HID_API_EXPORT hid_close(hid_device* dev) {
  if (!dev) return;
  GlobalCall global("hid_close");
  HandleCall call(dev, "hid_close");
  if (!call) return;
  Handle* h = call.h;
  {
    std::lock_guard lock(h->mutex);
    h->stop = true;
  }
  if (h->pump.joinable()) h->pump.join();
  ::close(h->fd);
  std::lock_guard lock(handles_mutex);
  live.erase(h);
  graveyard.emplace_back(h);
}

int HID_API_EXPORT hid_write(hid_device* dev, const unsigned char* data, size_t length) {
  HandleCall call(dev, "hid_write");
  if (!call) return -1;
  Handle* h = call.h;
  if (!data || length == 0) {
    violation("hid_write without data");
    return -1;
  }
  if (data[0] != 0) violation("hid_write with report id " + std::to_string(data[0]) + ", not 0");
  if (config().mode == "windows" ? length != REPORT + 1 : length > REPORT + 1)
    violation("hid_write of " + std::to_string(length) + " bytes in " + config().mode + " mode");
  if (h->is_gone()) {
    h->set_error(L"hid_write: device disconnected");
    return -1;
  }
  Report r{};
  for (std::size_t i = 1; i < length && i <= REPORT; ++i) r[i - 1] = data[i];
  watch_output(r);
  std::lock_guard wire(h->write_mutex);
  std::size_t sent = 0;
  if (sock::send_all(h->fd, r.data(), r.size(), sock::WRITE_TIMEOUT_MS, sent) != sock::Io::done) {
    h->set_error(L"hid_write: the device did not take the report");
    if (sent > 0) ::shutdown(h->fd, SHUT_RDWR);  // half a report sent: the wire is out of step for good
    return -1;
  }
  return static_cast<int>(length);
}

int HID_API_EXPORT hid_read_timeout(hid_device* dev, unsigned char* data, size_t length, int milliseconds) {
  HandleCall call(dev, "hid_read_timeout");
  if (!call) return -1;
  Handle* h = call.h;
  if (length < REPORT) violation("hid_read_timeout into " + std::to_string(length) + " bytes, under a report");
  // A reader held up: input goes on arriving, and the platform keeps what it keeps.
  if (stall_armed.exchange(false)) {
    std::fprintf(stderr, "hidapi stand-in: the reader stalled %d ms\n", config().stall_ms);
    std::this_thread::sleep_for(std::chrono::milliseconds(config().stall_ms));
  }
  std::unique_lock lock(h->mutex);
  auto ready = [h] { return h->gone || !h->queue.empty(); };
  if (milliseconds < 0)
    h->changed.wait(lock, ready);
  else
    h->changed.wait_for(lock, std::chrono::milliseconds(milliseconds), ready);
  if (h->gone) {
    h->error = L"hid_read_timeout: device disconnected";
    return -1;
  }
  if (h->queue.empty()) return 0;
  Report r = h->queue.front();
  h->queue.pop_front();
  std::size_t n = std::min(length, REPORT);
  std::memcpy(data, r.data(), n);
  return static_cast<int>(n);
}

int HID_API_EXPORT hid_read(hid_device* dev, unsigned char* data, size_t length) {
  return hid_read_timeout(dev, data, length, -1);
}

const wchar_t HID_API_EXPORT* hid_error(hid_device* dev) {
  if (!dev) {
    std::lock_guard lock(global_error_mutex);
    return global_error.c_str();
  }
  HandleCall call(dev, "hid_error");
  if (!call) return L"closed handle";
  std::lock_guard lock(call.h->mutex);
  return call.h->error.c_str();
}

int HID_API_EXPORT hid_get_report_descriptor(hid_device* dev, unsigned char* buf, size_t buf_size) {
  HandleCall call(dev, "hid_get_report_descriptor");
  if (!call) return -1;
  const auto d = descriptor();
  const std::size_t n = std::min(buf_size, d.size());
  std::memcpy(buf, d.data(), n);
  return static_cast<int>(n);
}

const hid_api_version HID_API_EXPORT* hid_version(void) {
  static const hid_api_version v{0, 14, 0};
  return &v;
}

const char HID_API_EXPORT* hid_version_str(void) { return "0.14.0"; }

// For the self-test: waits until a thread is inside a call on `dev` (or, with
// no handle, inside enumerate, open, close, init or exit); 1 when one is.
int velmor_standin_wait_busy(hid_device* dev, int timeout_ms) {
  std::unique_lock lock(busy_mutex);
  return busy_changed.wait_for(lock, std::chrono::milliseconds(timeout_ms), [dev] {
    return dev ? reinterpret_cast<Handle*>(dev)->inside.load() > 0 : global_inside.load() > 0;
  }) ? 1 : 0;
}

// For the self-test: the next enumeration stays inside until released.
void velmor_standin_hold_enumerate(int hold) {
  {
    std::lock_guard lock(hold_mutex);
    hold_next = hold != 0;
  }
  hold_changed.notify_all();
}

// For the self-test: waits until `count` input reports reached `dev`; 1 when they did.
int velmor_standin_wait_received(hid_device* dev, unsigned count, int timeout_ms) {
  auto* h = reinterpret_cast<Handle*>(dev);
  std::unique_lock lock(h->mutex);
  return h->changed.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return h->received >= count; }) ? 1
                                                                                                              : 0;
}

// For the self-test: takes the environment again and forgets the violations.
int velmor_standin_reset() {
  config_slot() = read_config();
  std::lock_guard lock(report_mutex);
  violations.clear();
  write_report_locked();
  return 0;
}

// For the self-test: the violations counted so far.
int velmor_standin_violations() {
  std::lock_guard lock(report_mutex);
  return static_cast<int>(violations.size());
}

}  // extern "C"
