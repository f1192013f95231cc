#pragma once
// Bootloader frames as they cross the UART: the payload and its CRC-16 (low
// byte first), every control byte escaped with DLE, between STX and ETX.
// Pure byte handling; the host's link layer and the simulated unit's
// bootloader both build and take frames apart with these.
//
// Threading: no state; the functions may be called from any thread.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace protocol {

using Bytes = std::vector<std::uint8_t>;

inline constexpr std::uint8_t STX = 0x0F;
inline constexpr std::uint8_t ETX = 0x04;
inline constexpr std::uint8_t DLE = 0x05;

inline constexpr bool is_control(std::uint8_t b) { return b == STX || b == ETX || b == DLE; }

// The whole frame for one payload, CRC included.
Bytes encode_frame(std::span<const std::uint8_t> payload);

// The payload of a frame body (between STX and ETX, escapes removed) whose
// last two bytes are the payload's CRC; no result when they do not match.
std::optional<Bytes> strip_crc(std::span<const std::uint8_t> body);

// Takes a frame apart as its bytes arrive, in pieces of any size. Bytes before
// the first STX are ignored (line noise, or text of the application). After
// ETX the decoder holds the body until reset(); bytes fed meanwhile are left
// alone and counted as `rest`.
class FrameDecoder {
 public:
  enum class Status { idle, collecting, complete };

  // Feeds bytes; returns how many it consumed (all of them unless the frame
  // completed within them).
  std::size_t feed(std::span<const std::uint8_t> bytes);
  std::size_t feed(std::uint8_t byte) { return feed(std::span<const std::uint8_t>(&byte, 1)); }

  Status status() const { return status_; }
  bool complete() const { return status_ == Status::complete; }
  // The body between STX and ETX with the escapes removed (CRC included).
  const Bytes& body() const { return body_; }
  void reset();

 private:
  Status status_ = Status::idle;
  bool escaped_ = false;
  Bytes body_;
};

}  // namespace protocol
