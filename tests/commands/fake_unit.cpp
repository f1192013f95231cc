/*
 * Simulates a serial port and the bootloader behind it on one thread. A write is recorded and
 * passed to on_write, where FakeBootloader unpacks the frame, logs the request and feeds back a
 * scripted reply or one computed from its flash, EEPROM and version fields. Replies gather in the
 * port's buffer, joined by timed texts once the clock reaches them, and read takes them from
 * there. Reading is also what moves time on, by sleeping on the shared clock. Code that replaces
 * on_write must call the earlier handler to keep frames answered.
 */
#include "fake_unit.h"

#include <algorithm>

#include "protocol/crc16.h"
#include "bootloader/msg.h"

namespace fake {

std::string frame(const Bytes& payload) { return msg::to_text(msg::_create_frame(payload)); }

std::optional<Bytes> unframe(const std::string& text) {
  if (text.size() < 4 || static_cast<std::uint8_t>(text.front()) != msg::STX) return std::nullopt;
  Bytes body;
  bool escaped = false;
  for (std::size_t i = 1; i < text.size(); ++i) {
    auto b = static_cast<std::uint8_t>(text[i]);
    // A DLE is dropped and the byte after it is taken as data, so a payload may contain STX, ETX
    // or DLE itself.
    if (!escaped && b == msg::DLE) {
      escaped = true;
      continue;
    }
    if (!escaped && b == msg::ETX) break;
    escaped = false;
    body.push_back(b);
  }
  // The last two bytes are the CRC of the unescaped payload; with fewer, end() - 2 below would
  // point before the start.
  if (body.size() < 2) return std::nullopt;
  Bytes payload(body.begin(), body.end() - 2);
  auto crc = crc16::crc16(payload);
  if (crc[0] != body[body.size() - 2] || crc[1] != body.back()) return std::nullopt;
  return payload;
}

void FakePort::feed_after(double delay, const std::string& text) {
  scheduled_.emplace_back(clock->now() + delay, text);
  // Being stable, the sort keeps texts due at the same moment in the order they were scheduled.
  std::stable_sort(scheduled_.begin(), scheduled_.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
}

std::vector<std::string> FakePort::written_at(int speed) const {
  std::vector<std::string> out;
  for (const auto& w : writes)
    if (w.baud == speed) out.push_back(w.text);
  return out;
}

std::vector<std::string> FakePort::written_texts() const {
  std::vector<std::string> out;
  for (const auto& w : writes) out.push_back(w.text);
  return out;
}

void FakePort::set_baudrate(int b) {
  baud = b;
  bauds.push_back(b);
  if (on_baud) on_baud(*this, b);
}

bool FakePort::write(std::string_view text) {
  if (!writes_go_out) {
    write_lost = true;
    return false;
  }
  // Recorded before the handler runs, with the speed at the time of writing, since the handler may
  // change the port.
  writes.push_back({baud, std::string(text)});
  if (on_write) on_write(*this, std::string(text));
  return true;
}

void FakePort::deliver_due() {
  const double t = clock->now();
  // A text due exactly now counts, so a read that slept until that time finds it.
  while (!scheduled_.empty() && scheduled_.front().first <= t) {
    buffer_ += scheduled_.front().second;
    scheduled_.erase(scheduled_.begin());
  }
}

// Returns early once length bytes are there, otherwise whatever has come by the deadline. Asked
// for 10 bytes within 1 s, with 4 due at 0.3 s, it sleeps 0.3 s, then 0.7 s, and returns 4.
std::string FakePort::read(std::size_t length, double timeout) {
  const double deadline = clock->now() + timeout;
  for (;;) {
    deliver_due();
    if (buffer_.size() >= length) break;
    const double t = clock->now();
    if (t >= deadline) break;
    // Sleep until the next delivery or the time limit, whichever comes first.
    double until = deadline;
    if (!scheduled_.empty()) until = std::min(until, scheduled_.front().first);
    clock->sleep(until - t);
  }
  const std::size_t n = std::min(length, buffer_.size());
  std::string out = buffer_.substr(0, n);
  buffer_.erase(0, n);
  return out;
}

FakeBootloader::FakeBootloader(FakePort& port) : port_(port) {
  port.on_write = [this](FakePort& p, const std::string& text) {
    auto request = unframe(text);
    if (!request || request->empty()) return;
    const std::size_t index = requests.size();
    requests.push_back(*request);
    std::optional<std::string> reply;
    // A scripted reply, even an empty one, skips answer(), so a scripted erase or write leaves the
    // flash unchanged.
    if (script) reply = script(*request, index);
    if (!reply) reply = answer(*request);
    if (reply) p.feed(*reply);
  };
}

std::vector<Bytes> FakeBootloader::requests_with(std::uint8_t opcode) const {
  std::vector<Bytes> out;
  for (const auto& r : requests)
    if (r.front() == opcode) out.push_back(r);
  return out;
}

std::uint32_t FakeBootloader::address_of(const Bytes& r) {
  return static_cast<std::uint32_t>(r.at(1) | (r.at(2) << 8) | (r.at(3) << 16));
}

std::optional<std::string> FakeBootloader::answer(const Bytes& r) {
  auto in_flash = [](std::uint32_t a) { return a >= 0x600 && a < 0x10000; };
  switch (r.front()) {
    case 0x00:
      return frame({0x00, 0x06, static_cast<std::uint8_t>(version & 0xFF), static_cast<std::uint8_t>(version >> 8),
                    hardwareid, revisionid, 0x40, 0x1A, 0x00, 0x00});
    case 0x01: {
      const std::uint32_t a = address_of(r);
      const std::uint32_t n = r.at(5) | (r.at(6) << 8);
      Bytes out;
      // Addresses past the end read as 0x00, so the reply has the full requested length.
      for (std::uint32_t i = 0; i < n; ++i) out.push_back(a + i < flash.size() ? flash[a + i] : 0x00);
      return frame(out);
    }
    case 0x02: {
      // The CRC-16 of the span, low byte first.
      const std::uint32_t a = address_of(r);
      const std::uint32_t n = r.at(5) | (r.at(6) << 8);
      Bytes span;
      for (std::uint32_t i = 0; i < n; ++i) span.push_back(a + i < flash.size() ? flash[a + i] : 0x00);
      const auto crc = crc16::crc16(span);
      return frame({crc[0], crc[1]});
    }
    case 0x03: {
      // The blocks counted back from the block that holds the end address.
      const std::uint32_t last_block = address_of(r) / 64;
      const std::uint32_t blocks = r.at(5);
      // End address 0x7FF with 2 blocks gives last block 31 and first block 30, erasing 0x780 to
      // 0x7FF. The min stops a large count from wrapping below block 0.
      const std::uint32_t first_block = last_block + 1 - std::min(blocks, last_block + 1);
      for (std::uint32_t a = first_block * 64; blocks && a < (last_block + 1) * 64; ++a)
        if (in_flash(a)) flash[a] = 0xFF;
      return frame({0x03});
    }
    case 0x04: {
      const std::uint32_t a = address_of(r);
      for (std::size_t i = 6; i < r.size(); ++i) {
        const std::uint32_t at = a + static_cast<std::uint32_t>(i - 6);
        // Bits can only go from 1 to 0: 0x5A over 0xFF gives 0x5A, then 0xF0 gives 0x50. Protected
        // addresses are skipped, yet the reply is the same.
        if (in_flash(at)) flash[at] &= r[i];
      }
      return frame({0x04});
    }
    case 0x05: {
      const std::uint32_t a = r.at(1) | (r.at(2) << 8);
      const std::uint32_t n = r.at(5) | (r.at(6) << 8);
      Bytes out;
      // Unlike a flash read, this stops at the end: 50 bytes from address 1000 of 1024 give 24.
      for (std::uint32_t i = 0; i < n && a + i < eeprom.size(); ++i) out.push_back(eeprom[a + i]);
      return frame(out);
    }
    default:
      return std::string();  // no reply (run application, unknown requests)
  }
}

}  // namespace fake
