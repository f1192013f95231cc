#include "bootloader/msg.h"

#include <cstdlib>
#include <mutex>

#include "bootloader/console_keys.h"
#include "bootloader/crc16.h"
#include "communication/usbhid.h"
#include "platform/system.h"
#include "util/clock.h"
#include "util/trace.h"

namespace msg {

std::shared_ptr<communication::Port> comport;

namespace {

std::string system_name() { return platform::system_name(); }

bool is_control(std::uint8_t b) { return b == STX || b == ETX || b == DLE; }

}  // namespace

bool is_macos() { return system_name() == "Darwin"; }

void load() {
  static std::once_flag once;
  std::call_once(once, [] {
    console_keys();
    std::string version = "(velmor " VELMOR_VERSION ")";
    std::string name = system_name();
    if (name == "Darwin")
      trace::line("Running on Mac OS X " + version);
    else if (name.empty())
      trace::line("Running on an unknown system " + version);
    else
      trace::line("Running on " + name + " " + version);
  });
}

Bytes to_bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

std::string to_text(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

Bytes _create_frame(const Bytes& data) {
  auto crc = crc16::crc16(data);
  Bytes frame;
  frame.reserve(2 * (data.size() + 2) + 2);
  frame.push_back(STX);
  auto put = [&](std::uint8_t b) {
    if (is_control(b)) frame.push_back(DLE);
    frame.push_back(b);
  };
  for (auto b : data) put(b);
  put(crc[0]);
  put(crc[1]);
  frame.push_back(ETX);
  return frame;
}

bool UnescapeDle::add(const Bytes& chunk) {
  if (data.empty() && (chunk.empty() || chunk[0] != STX)) return true;
  for (auto b : chunk) {
    if (checkDLE && b == DLE) {
      checkDLE = false;
      continue;
    }
    data.push_back(b);
    if (checkDLE && b == ETX) return true;
    checkDLE = true;
  }
  return false;
}

std::optional<Bytes> _check_frame(const Bytes& data, bool calccrc) {
  if (data.size() < 3) {
    trace::write("\n**** Check frame: too short frame! ****\n");
    trace::line(fmt::format(" {} {}", data.size(), trace::byte_list(data)));
    return std::nullopt;
  }
  if (data.front() != STX) {
    trace::line(fmt::format("\n**** Check frame: frame error, no start STX!****  {}", data.size()));
    return std::nullopt;
  }
  if (data.back() != ETX) {
    trace::line(fmt::format("\n**** Check frame: frame error, no end ETX! **** {}", data.size()));
    if (data.size() == 3) trace::line("Boot loader got invalid crc:");
    Bytes tail(data.size() > 30 ? data.end() - 30 : data.begin(), data.end());
    trace::line(trace::byte_list(tail));
    return std::nullopt;
  }
  Bytes body(data.begin() + 1, data.end() - 1);
  if (!calccrc) return body;
  bool ok = false;
  if (body.size() >= 2) {
    std::span<const std::uint8_t> payload(body.data(), body.size() - 2);
    auto crc = crc16::crc16(payload);
    ok = crc[0] == body[body.size() - 2] && crc[1] == body[body.size() - 1];
  }
  if (!ok) {
    Bytes head(body.begin(), body.begin() + std::min<std::size_t>(10, body.size()));
    trace::print("**** Check frame: crc error! len={} {} ****", body.size(), trace::byte_list(head));
    return std::nullopt;
  }
  body.resize(body.size() - 2);
  return body;
}

std::optional<Bytes> send(const Bytes& data, double timeout, bool calccrc, bool get_reply) {
  comport->write(to_text(_create_frame(data)));
  if (!get_reply) return std::nullopt;
  UnescapeDle collector;
  double start = util::now();
  while (start + timeout > util::now()) {
    // The collector sees the closing ETX itself, so take each piece as soon
    // as it is there rather than waiting out the 0.01 s limit.
    std::string chunk = comport->read_some(1024, 0.01);
    if (chunk.empty()) continue;
    if (collector.add(to_bytes(chunk))) break;
  }
  if (collector.getdata().empty()) {
    trace::line("send: Error: did not receive any data!");
    return std::nullopt;
  }
  auto payload = _check_frame(collector.getdata(), calccrc);
  if (payload) trace::print("receive: len={} time={:.3f}", payload->size(), util::now() - start);
  return payload;
}

void flush_comport() { comport->read(2048, 0.001); }

bool wait_for(std::string_view s, double timeout) {
  double deadline = util::now() + timeout;
  while (deadline > util::now()) {
    if (!is_connected()) {
      trace::line("wait_for: Device is no longer connected.");
      return false;
    }
    // Read in slices, so that a converter pulled out mid-wait ends the wait
    // within a moment instead of at its deadline.
    std::string c = comport->read(1, std::min(deadline - util::now() + 0.01, 0.1));
    trace::write(c);
    if (c.empty() || s.empty() || c[0] != s[0]) continue;
    std::string rest = comport->read(s.size() - 1, 0.05);
    trace::line(fmt::format("wait_for:{}:\"{}\"", s, rest));
    trace::write(rest);
    if (rest == s.substr(1)) return true;
  }
  return false;
}

void write_raw(std::string_view s) { comport->write(s); }

std::string read_raw(std::size_t length, double timeout) { return comport->read(length, timeout); }

void set_baudrate(int baudrate) {
  trace::print("Baudrate: {}", baudrate);
  comport->set_baudrate(baudrate);
}

void init(bool usb) {
  load();
  if (!usb) {
    // The FTDI serial port is not part of this build yet.
    trace::line("init: Error! The FTDI serial port is not available in this build.");
    std::exit(1);
  }
  trace::line("Setting up USB device...");
  auto hid = std::make_shared<communication::Hid>();
  comport = hid;
  while (!hid->connect(VENDOR_ID, PRODUCT_ID)) {
    util::sleep(0.1);
    auto& keys = console_keys();
    if (keys.kbhit() && keys.getch() == 'q') std::exit(1);
  }
}

bool is_connected() { return comport && comport->isconnected(); }

void release() {
  if (comport) comport->release();
}

void close() {
  if (comport) comport->close();
}

}  // namespace msg
