/*
 * Frames requests, writes them to the link's port and turns what comes back into a checked payload
 * plus an account of how the reply ended. exchange() flushes old input, writes and hands over to
 * receive(), which feeds UnescapeDle chunk by chunk and gives the collected frame to
 * _check_frame(). After a failed exchange, unasked() drains the line and classifies what was
 * heard, and Departure remembers that across attempts to decide when to give up. The raw text
 * functions use the same port without framing, and the waiting loops ask gone() so that a stop or
 * a lost device ends them early.
 */
#include "bootloader/msg.h"

#include <mutex>

#include "platform/system.h"
#include "protocol/handshake.h"
#include "util/clock.h"
#include "util/trace.h"
#include "util/version.h"

namespace msg {
namespace {

std::string system_name() { return platform::system_name(); }

// Seconds of one read while a reply is collected: the collector sees the
// closing ETX itself, so each piece is taken as soon as it is there.
constexpr double REPLY_SLICE = 0.01;
constexpr std::size_t REPLY_READ = 1024;
// Together with REPLY_READ this bounds one flush to requests for 64 * 1024 = 65,536 bytes.
constexpr int FLUSH_READS = 64;
constexpr double FLUSH_WAIT = 0.001;

// What the unit said during a wait: to the console's lines when it listens,
// else to the trace.
void echo(Link& link, std::string_view text) {
  if (text.empty()) return;
  if (link.on_unit_text)
    link.on_unit_text(text);
  else
    link.trace.write(text);
}

}  // namespace

void load(const trace::Tracer& out) {
  // The flag is shared by the whole process, so a later call prints nothing, even when it brings
  // another tracer.
  static std::once_flag once;
  std::call_once(once, [&out] {
    std::string version = "(velmor " VELMOR_VERSION ")";
    std::string name = system_name();
    if (name == "Darwin")
      out.line("Running on Mac OS X " + version);
    else if (name.empty())
      out.line("Running on an unknown system " + version);
    else
      out.line("Running on " + name + " " + version);
  });
}

Bytes to_bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

std::string to_text(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

Bytes _create_frame(const Bytes& data) { return protocol::encode_frame(data); }

bool UnescapeDle::add(const Bytes& chunk) {
  // Returning true with data still empty is how receive() tells stray bytes from a frame. An empty
  // first chunk counts as such too, so callers hold empty reads back.
  if (data.empty() && (chunk.empty() || chunk[0] != STX)) return true;
  for (std::size_t i = 0; i < chunk.size(); ++i) {
    const auto b = chunk[i];
    // An escaping DLE is dropped and the byte after it is stored as plain data: STX 41 DLE ETX 42
    // ETX is collected as STX 41 ETX 42 ETX, and only the last ETX ends the frame. checkDLE is a
    // member so that an escape split between two chunks still works.
    if (checkDLE && b == DLE) {
      checkDLE = false;
      continue;
    }
    data.push_back(b);
    if (checkDLE && b == ETX) {
      rest.assign(chunk.begin() + static_cast<std::ptrdiff_t>(i) + 1, chunk.end());
      return true;
    }
    checkDLE = true;
  }
  return false;
}

std::optional<Bytes> _check_frame(Link& link, const Bytes& data, bool calccrc) {
  const auto& out = link.trace;
  // Three bytes is the least that leaves a body: STX, one byte, ETX. The checks and the body span
  // below rely on it.
  if (data.size() < 3) {
    out.write("\n**** Check frame: too short frame! ****\n");
    out.line(fmt::format(" {} {}", data.size(), trace::byte_list(data)));
    return std::nullopt;
  }
  if (data.front() != STX) {
    out.line(fmt::format("\n**** Check frame: frame error, no start STX!****  {}", data.size()));
    return std::nullopt;
  }
  if (data.back() != ETX) {
    out.line(fmt::format("\n**** Check frame: frame error, no end ETX! **** {}", data.size()));
    if (data.size() == 3) out.line("Boot loader got invalid crc:");
    Bytes tail(data.size() > 30 ? data.end() - 30 : data.begin(), data.end());
    out.line(trace::byte_list(tail));
    return std::nullopt;
  }
  const std::span<const std::uint8_t> body(data.data() + 1, data.size() - 2);
  // Without the CRC check the whole body is returned, including any CRC bytes it carries.
  if (!calccrc) return Bytes(body.begin(), body.end());
  auto payload = protocol::strip_crc(body);
  if (!payload) {
    Bytes head(body.begin(), body.begin() + std::min<std::size_t>(10, body.size()));
    out.print("**** Check frame: crc error! len={} {} ****", body.size(), trace::byte_list(head));
  }
  return payload;
}

Exchange exchange(Link& link, const Bytes& data, double timeout, bool calccrc) {
  Exchange result;
  // This also guards the dereference below: gone() is false only when the link holds a connected
  // port.
  if (gone(link)) {
    link.trace.line("send: Device is no longer connected.");
    return result;
  }
  auto& port = *link.comport;
  // A reply that came after its own request gave up would otherwise be
  // taken as the answer to this one.
  flush_comport(link);
  // A request that did not go out has no reply to wait for.
  if (!port.write(to_text(_create_frame(data)))) {
    link.trace.line("send: the request could not be written; the device is gone.");
    return result;
  }
  return receive(link, timeout, calccrc);
}

Exchange receive(Link& link, double timeout, bool calccrc, std::string_view already) {
  Exchange result;
  if (gone(link)) {
    link.trace.line("send: Device is no longer connected.");
    return result;
  }
  auto& port = *link.comport;
  auto& clock = *link.clock;
  UnescapeDle collector;
  const double start = clock.now();
  double last_byte = start;
  bool done = false;
  // Bytes left from the last exchange go in first, so a whole frame among them is returned without
  // touching the port. An unfinished one is continued by the reads below.
  if (!already.empty() && collector.add(to_bytes(already))) {
    done = true;
    if (collector.getdata().empty()) result.stray = std::string(already);
  }
  // The timeout spans the whole reply, not just the wait for its first byte: a frame still
  // arriving at the limit is reported as begun but not complete.
  while (!done && start + timeout > clock.now()) {
    if (gone(link)) {
      link.trace.line("send: Device is no longer connected.");
      return result;
    }
    std::string chunk = port.read_some(REPLY_READ, REPLY_SLICE);
    if (chunk.empty()) {
      // The gap counts only once a frame has begun; before that, silence is bounded by the timeout
      // alone. At 0.01 s a read, about ten empty reads in a row make up REPLY_GAP.
      if (!collector.getdata().empty() && clock.now() - last_byte >= REPLY_GAP) break;
      continue;
    }
    last_byte = clock.now();
    if (collector.add(to_bytes(chunk))) {
      done = true;
      if (collector.getdata().empty()) result.stray = std::move(chunk);
      break;
    }
  }
  result.rest = to_text(collector.rest);
  const Bytes& collected = collector.getdata();
  if (collected.empty()) {
    link.trace.line("send: Error: did not receive any data!");
    return result;
  }
  result.began = true;
  result.complete = done;
  if (!done) link.trace.print("send: the reply stopped after {} bytes", collected.size());
  result.payload = _check_frame(link, collected, calccrc);
  if (result.payload) link.trace.print("receive: len={} time={:.3f}", result.payload->size(), clock.now() - start);
  return result;
}

Unasked unasked(Link& link, const Exchange& reply, double limit) {
  // A whole frame, even one with a bad CRC, and plain silence both return here without reading. A
  // cut-off frame or stray bytes go on to be drained.
  if (reply.began ? reply.complete : reply.stray.empty()) return Unasked::nothing;
  const Discarded rest = discard_until_quiet(link, REPLY_GAP, limit);
  // Draining also stops without quiet when the link is gone, which must not be mistaken for a unit
  // that keeps talking.
  if (!rest.quiet && !gone(link)) return Unasked::talking;
  // Joined before the search because an announcement can be split between the stray chunk and the
  // reads that followed it.
  const std::string heard = reply.stray + rest.text;
  const bool announced = heard.find(handshake::BOOT_ANNOUNCE) != std::string::npos ||
                         heard.find(handshake::APP_ANNOUNCE) != std::string::npos;
  return announced ? Unasked::announced : Unasked::noise;
}

bool Departure::left(Link& link, const Exchange& reply, double limit) {
  const Unasked heard = unasked(link, reply, limit);
  if (heard == Unasked::talking) {
    link.trace.line("send: the unit keeps talking unasked: it no longer answers this pass");
    return true;
  }
  const bool silent = !reply.began && reply.stray.empty();
  // Any byte heard restarts the count. With silences_ = 3, two silent requests, one with stray
  // bytes and two more silent ones leave it at 2, so the pass goes on.
  silent_ = silent ? silent_ + 1 : 0;
  // Tested before announced_ is updated below, so an announcement tells only together with a later
  // silent request: announced on attempt 1, silent on attempt 2, gives true on attempt 2.
  if (silent && announced_) {
    link.trace.line("send: the unit announced itself and then left a request unanswered: it has restarted");
    return true;
  }
  if (silences_ > 0 && silent_ >= silences_) {
    link.trace.print("send: {} requests in a row without a reply: the unit no longer answers this pass", silent_);
    return true;
  }
  if (heard == Unasked::announced) announced_ = true;
  // Comes after the line above so that a reply that began outweighs an announcement heard in the
  // same exchange.
  if (reply.began) announced_ = false;
  return false;
}

std::optional<Bytes> send(Link& link, const Bytes& data, double timeout, bool calccrc, bool get_reply) {
  // Only the payload survives here; a caller that needs to know why there is none uses exchange().
  // Without get_reply the result is nullopt whether or not the write succeeded, and waiting input
  // is not flushed.
  if (get_reply) return exchange(link, data, timeout, calccrc).payload;
  if (gone(link)) {
    link.trace.line("send: Device is no longer connected.");
    return std::nullopt;
  }
  if (!link.comport->write(to_text(_create_frame(data)))) {
    link.trace.line("send: the request could not be written; the device is gone.");
  }
  return std::nullopt;
}

// Uses the port without checking for one, so exchange() calls it only after gone() has returned
// false.
void flush_comport(Link& link) {
  // Everything already waiting, however much; bounded in case the unit
  // keeps talking faster than it is read. The short wait lets every port
  // hand over what it has, whatever it makes of a time limit of zero.
  for (int i = 0; i < FLUSH_READS; ++i)
    if (link.comport->read_some(REPLY_READ, FLUSH_WAIT).empty()) break;
}

Discarded discard_until_quiet(Link& link, double quiet, double limit) {
  auto& clock = *link.clock;
  const double deadline = clock.now() + limit;
  Discarded discarded;
  while (deadline > clock.now() && !gone(link)) {
    std::string chunk = link.comport->read_some(REPLY_READ, std::min(quiet, deadline - clock.now()));
    // An empty read is what counts as quiet, including a last one that the deadline made shorter
    // than `quiet`.
    if (chunk.empty()) {
      discarded.quiet = true;
      break;
    }
    // Enough to recognise what the unit said.
    if (discarded.text.size() < 4096) discarded.text += chunk;
  }
  return discarded;
}

bool wait_for(Link& link, std::string_view s, double timeout) {
  auto& clock = *link.clock;
  const double deadline = clock.now() + timeout;
  // One byte is read at a time until the marker's first character turns up, so that text after the
  // marker stays in the port for the next reader.
  while (deadline > clock.now()) {
    if (gone(link)) {
      link.trace.line("wait_for: Device is no longer connected.");
      return false;
    }
    // Read in slices, so that a converter pulled out mid-wait ends the wait
    // within a moment instead of at its deadline.
    std::string c = link.comport->read(1, std::min(deadline - clock.now() + 0.01, 0.1));
    echo(link, c);
    // The empty test must precede c[0]. An empty marker never matches, so such a wait runs to its
    // deadline and returns false.
    if (c.empty() || s.empty() || c[0] != s[0]) continue;
    std::string rest = link.comport->read(s.size() - 1, 0.05);
    link.trace.line(fmt::format("wait_for:{}:\"{}\"", s, rest));
    echo(link, rest);
    if (rest == s.substr(1)) return true;
  }
  return false;
}

// Like read_raw() and set_baudrate(), this needs a link that already holds a port; unlike
// is_connected(), they do not test for null.
void write_raw(Link& link, std::string_view s) {
  if (link.comport->write(s)) return;
  link.trace.line("write_raw: the text could not be written; the device is gone.");
}

std::string read_raw(Link& link, std::size_t length, double timeout) { return link.comport->read(length, timeout); }

void set_baudrate(Link& link, int baudrate) {
  link.trace.print("Baudrate: {}", baudrate);
  link.comport->set_baudrate(baudrate);
}

bool is_connected(const Link& link) { return link.comport && link.comport->isconnected(); }

// A requested stop looks the same as a lost device, so the "no longer connected" traces appear
// after a stop too.
bool gone(Link& link) { return link.stop.requested() || !is_connected(link); }

void release(Link& link) {
  if (link.comport) link.comport->release();
}

void close(Link& link) {
  if (link.comport) link.comport->close();
}

}  // namespace msg
