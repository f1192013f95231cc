/*
 * Builds frames and takes them apart again: FrameDecoder::feed gathers a body with its escapes
 * removed, and strip_crc then checks and drops the last two bytes.
 */
#include "protocol/frame.h"

#include "protocol/crc16.h"

namespace protocol {

Bytes encode_frame(std::span<const std::uint8_t> payload) {
  const auto crc = crc16::crc16(payload);
  Bytes frame;
  // Room for the worst case, every payload and CRC byte escaped: a 3-byte payload reserves 12.
  frame.reserve(2 * (payload.size() + 2) + 2);
  frame.push_back(STX);
  auto put = [&](std::uint8_t b) {
    if (is_control(b)) frame.push_back(DLE);
    frame.push_back(b);
  };
  for (auto b : payload) put(b);
  put(crc[0]);
  put(crc[1]);
  frame.push_back(ETX);
  return frame;
}

std::optional<Bytes> strip_crc(std::span<const std::uint8_t> body) {
  // Exactly two bytes can still be valid: 00 00 gives an empty payload, not a missing result.
  if (body.size() < 2) return std::nullopt;
  const auto payload = body.first(body.size() - 2);
  const auto crc = crc16::crc16(payload);
  if (crc[0] != body[body.size() - 2] || crc[1] != body[body.size() - 1]) return std::nullopt;
  return Bytes(payload.begin(), payload.end());
}

std::size_t FrameDecoder::feed(std::span<const std::uint8_t> bytes) {
  std::size_t used = 0;
  for (auto b : bytes) {
    if (status_ == Status::complete) break;
    ++used;
    if (status_ == Status::idle) {
      if (b == STX) status_ = Status::collecting;
      continue;
    }
    // After DLE a byte is data whatever its value: 05 04 stores 04. The flag survives between
    // calls.
    if (escaped_) {
      escaped_ = false;
      body_.push_back(b);
    } else if (b == DLE) {
      escaped_ = true;
    } else if (b == ETX) {
      status_ = Status::complete;
    } else if (b == STX) {
      // A new start inside a frame: the unit began again, the earlier bytes are lost.
      body_.clear();
    } else {
      body_.push_back(b);
    }
  }
  return used;
}

void FrameDecoder::reset() {
  status_ = Status::idle;
  escaped_ = false;
  body_.clear();
}

}  // namespace protocol
