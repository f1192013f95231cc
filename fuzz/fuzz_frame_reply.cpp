// Any bytes the unit's UART delivers, in pieces of any size, go through the
// host's reply collector (UnescapeDle, then _check_frame) and the shared
// FrameDecoder without a crash, and whatever either accepts is a real frame:
// its payload encodes back to the very body that was collected.
//
// The first input byte sets the piece size (1 to 256), the rest is the line.

#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>

#include "bootloader/link.h"
#include "bootloader/msg.h"
#include "protocol/frame.h"

namespace {

using Bytes = protocol::Bytes;

// The body (between STX and ETX, escapes removed) of an encoded frame.
Bytes body_of(const Bytes& frame) {
  protocol::FrameDecoder decoder;
  if (decoder.feed(frame) != frame.size() || !decoder.complete()) std::abort();
  return decoder.body();
}

void check_collector(msg::Link& link, std::span<const std::uint8_t> line, std::size_t piece) {
  msg::UnescapeDle collector;
  bool done = false;
  for (std::size_t at = 0; at < line.size() && !done; at += piece) {
    const auto chunk = line.subspan(at, std::min(piece, line.size() - at));
    done = collector.add(Bytes(chunk.begin(), chunk.end()));
  }
  const Bytes& data = collector.getdata();
  if (data.size() > line.size()) std::abort();
  if (!data.empty() && data.front() != protocol::STX) std::abort();
  if (done && !data.empty() && data.back() != protocol::ETX) std::abort();

  const auto unchecked = msg::_check_frame(link, data, false);
  const auto payload = msg::_check_frame(link, data, true);
  if (payload && !unchecked) std::abort();
  if (unchecked && unchecked->size() + 2 != data.size()) std::abort();
  if (payload && body_of(protocol::encode_frame(*payload)) != *unchecked) std::abort();
}

void check_decoder(std::span<const std::uint8_t> line, std::size_t piece) {
  protocol::FrameDecoder decoder;
  for (std::size_t at = 0; at < line.size();) {
    const auto chunk = line.subspan(at, std::min(piece, line.size() - at));
    const std::size_t used = decoder.feed(chunk);
    if (used > chunk.size()) std::abort();
    if (used < chunk.size() && !decoder.complete()) std::abort();
    at += used;
    if (decoder.complete()) {
      if (auto payload = protocol::strip_crc(decoder.body()))
        if (body_of(protocol::encode_frame(*payload)) != decoder.body()) std::abort();
      decoder.reset();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // One link for every input; its trace goes nowhere, to keep the runs fast.
  static msg::Link link;
  link.trace = trace::Tracer([](std::string_view) {});
  const std::size_t piece = std::size_t{data[0]} + 1;
  const std::span<const std::uint8_t> line(data + 1, size - 1);
  check_collector(link, line, piece);
  check_decoder(line, piece);
  return 0;
}
