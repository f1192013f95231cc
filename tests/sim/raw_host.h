#pragma once
// A host that speaks raw converter reports to the simulated unit, with just
// enough of the bootloader framing to ask requests; it uses no host code of
// the program, so the unit is checked against the report protocol itself.

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "protocol/crc16.h"
#include "protocol/handshake.h"
#include "communication/hid_access.h"
#include "sim/unit.h"

namespace simtest {

using Bytes = std::vector<std::uint8_t>;
using communication::Report;

inline double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

class RawHost {
 public:
  explicit RawHost(std::unique_ptr<communication::HidDevice> dev) : dev_(std::move(dev)) {}

  bool ok() const { return dev_ != nullptr; }

  bool send(const Bytes& bytes) {
    Report r{};
    std::copy(bytes.begin(), bytes.end(), r.begin());
    return dev_->write(r);
  }
  bool set_speed(int baud) {
    int div = sim::speed_divisor(baud);
    return send({0xF0, static_cast<std::uint8_t>(div >> 8), static_cast<std::uint8_t>(div & 0xFF)});
  }
  bool write_text(std::string_view s) {
    do {
      std::size_t n = std::min<std::size_t>(62, s.size());
      Bytes r{static_cast<std::uint8_t>(n)};
      r.insert(r.end(), s.begin(), s.begin() + static_cast<std::ptrdiff_t>(n));
      if (!send(r)) return false;
      s.remove_prefix(n);
    } while (!s.empty());
    return true;
  }

  // Reads one report; data goes to text(), others are returned. False once the device is gone.
  bool pump(int timeout_ms, std::optional<Report>* other = nullptr) {
    auto r = dev_->read(timeout_ms);
    if (!r) {
      gone = true;
      return false;
    }
    if (r->empty()) return true;
    Report rep{};
    std::copy_n(r->begin(), std::min<std::size_t>(r->size(), 64), rep.begin());
    if (rep[0] <= 63)
      text.append(reinterpret_cast<const char*>(rep.data() + 1), rep[0]);
    else if (other)
      *other = rep;
    else
      others.push_back(rep);
    return true;
  }

  // The next report of this type (data that arrives meanwhile is kept in text).
  std::optional<Report> next(std::uint8_t type, double timeout = 1.0) {
    for (std::size_t i = 0; i < others.size(); ++i)
      if (others[i][0] == type) {
        Report r = others[i];
        others.erase(others.begin() + static_cast<std::ptrdiff_t>(i));
        return r;
      }
    auto t0 = std::chrono::steady_clock::now();
    while (seconds_since(t0) < timeout) {
      std::optional<Report> got;
      if (!pump(10, &got)) return std::nullopt;
      if (got && (*got)[0] == type) return got;
      if (got) others.push_back(*got);
    }
    return std::nullopt;
  }

  // The cookie the converter's reply names.
  std::optional<sim::Cookie> cookie(const sim::Cookie& c) {
    if (!send({0xF2, c[0], c[1], c[2], c[3]})) return std::nullopt;
    auto r = next(0xF2);
    if (!r) return std::nullopt;
    return sim::Cookie{(*r)[1], (*r)[2], (*r)[3], (*r)[4]};
  }

  // Reads until `needle` is in text() or the time is up.
  bool wait_text(std::string_view needle, double timeout) {
    auto t0 = std::chrono::steady_clock::now();
    while (text.find(needle) == std::string::npos) {
      if (seconds_since(t0) >= timeout || !pump(10)) return false;
    }
    return true;
  }
  // Reads whatever comes for this long.
  void drain(double seconds) {
    auto t0 = std::chrono::steady_clock::now();
    while (seconds_since(t0) < seconds && pump(10)) {
    }
  }

  static std::string frame(const Bytes& payload) {
    Bytes body = payload;
    auto crc = crc16::crc16(payload);
    body.push_back(crc[0]);
    body.push_back(crc[1]);
    std::string wire = "\x0F";
    for (std::uint8_t b : body) {
      if (b == 0x0F || b == 0x04 || b == 0x05) wire.push_back('\x05');
      wire.push_back(static_cast<char>(b));
    }
    wire.push_back('\x04');
    return wire;
  }

  // Takes the first complete reply frame out of text(); its payload when the CRC holds.
  std::optional<std::optional<Bytes>> take_frame() {
    auto start = text.find('\x0F');
    if (start == std::string::npos) return std::nullopt;
    Bytes body;
    bool esc = false;
    for (std::size_t i = start + 1; i < text.size(); ++i) {
      auto b = static_cast<std::uint8_t>(text[i]);
      if (esc) {
        body.push_back(b);
        esc = false;
      } else if (b == 0x05) {
        esc = true;
      } else if (b == 0x04) {
        text.erase(0, i + 1);
        if (body.size() < 2) return std::optional<Bytes>{};
        Bytes payload(body.begin(), body.end() - 2);
        auto crc = crc16::crc16(payload);
        if (crc[0] != body[body.size() - 2] || crc[1] != body.back()) return std::optional<Bytes>{};
        return std::optional<Bytes>{payload};
      } else {
        body.push_back(b);
      }
    }
    return std::nullopt;
  }

  // One bootloader request: the reply payload, or no result when none came in time.
  std::optional<Bytes> request(const Bytes& payload, double timeout = 2.0) {
    text.clear();
    if (!write_text(frame(payload))) return std::nullopt;
    auto t0 = std::chrono::steady_clock::now();
    for (;;) {
      if (auto f = take_frame()) return *f;
      if (seconds_since(t0) >= timeout || !pump(10)) return std::nullopt;
    }
  }

  // Power-up entry: claim, bootloader speed, poke, answer the announcement.
  bool enter_bootloader(const sim::Cookie& me = {1, 2, 3, 4}) {
    if (cookie(me) != me || !set_speed(250000)) return false;
    drain(0.02);
    text.clear();
    write_text(handshake::POKE);
    if (!wait_text(handshake::BOOT_ANNOUNCE, 1.0)) return false;
    text.clear();
    write_text(handshake::BOOT_UNLOCK);
    bool answered = wait_text("\n", 0.5);
    text.clear();
    return answered;
  }

  std::string text;
  std::vector<Report> others;
  bool gone = false;

 private:
  std::unique_ptr<communication::HidDevice> dev_;
};

inline RawHost open_host(sim::Unit& unit) {
  return RawHost(unit.hid_access()->open(protocol::VENDOR_ID, protocol::PRODUCT_ID));
}

// Request payload builders, in the unit's own field layout.
inline Bytes addr3(std::uint32_t a) {
  return {static_cast<std::uint8_t>(a), static_cast<std::uint8_t>(a >> 8), static_cast<std::uint8_t>(a >> 16), 0};
}
inline Bytes read_flash(std::uint32_t a, std::size_t n) {
  Bytes p{0x01};
  auto ad = addr3(a);
  p.insert(p.end(), ad.begin(), ad.end());
  p.push_back(static_cast<std::uint8_t>(n));
  p.push_back(static_cast<std::uint8_t>(n >> 8));
  return p;
}
inline Bytes erase_flash(std::uint32_t end, std::uint8_t blocks) {
  Bytes p{0x03};
  auto ad = addr3(end);
  p.insert(p.end(), ad.begin(), ad.end());
  p.push_back(blocks);
  return p;
}
inline Bytes write_flash(std::uint32_t a, const Bytes& data) {
  Bytes p{0x04};
  auto ad = addr3(a);
  p.insert(p.end(), ad.begin(), ad.end());
  p.push_back(static_cast<std::uint8_t>(data.size() / 64));
  p.insert(p.end(), data.begin(), data.end());
  return p;
}

}  // namespace simtest
