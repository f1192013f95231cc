#pragma once
// The link layer: bootloader frames (CRC-16, DLE escapes, STX/ETX) and raw
// text I/O with marker waits, over the port of the link it is given. Every
// operation that reaches the unit goes through link.comport, measures its
// time by link.clock and traces to link.trace.
//
// Threading: as the link's (bootloader/link.h): one thread per link at a time;
// the link's events and trace are told on that thread. Only the link's stop
// may be asked for from another thread, at any time: every wait and exchange
// then ends soon, as if the device were gone. Several links may run their
// operations at once on threads of their own; a wait that looks at the
// process's console keys (give_up) is one per process at a time.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bootloader/claim.h"
#include "bootloader/link.h"
#include "communication/port.h"
#include "communication/usbhid.h"
#include "protocol/converter.h"
#include "protocol/frame.h"

namespace msg {

using Bytes = std::vector<std::uint8_t>;

using protocol::DLE;
using protocol::ETX;
using protocol::STX;

using protocol::PRODUCT_ID;
using protocol::VENDOR_ID;

Bytes _create_frame(const Bytes& data);

// Collects one reply frame, STX and ETX included, from the chunks the port
// returns. Unlike protocol::FrameDecoder it never restarts at an STX inside
// the body, and a first chunk that does not begin with STX ends the reply.
class UnescapeDle {
 public:
  // True when the reply is complete or cannot start.
  bool add(const Bytes& chunk);
  const Bytes& getdata() const { return data; }

  Bytes data;
  bool checkDLE = true;
  // What the chunk that completed the frame held after its ETX: the start
  // of whatever the unit sent next.
  Bytes rest;
};

std::optional<Bytes> _check_frame(Link& link, const Bytes& data, bool calccrc = true);

// How one exchange ended, for a caller that decides what to try next.
struct Exchange {
  // The reply's payload, when a frame arrived whole and checked out.
  std::optional<Bytes> payload;
  // A reply frame began (its STX arrived).
  bool began = false;
  // The frame that began ended with its ETX: the line is quiet again. A
  // frame that began and did not end was cut off: its bytes stopped for
  // REPLY_GAP in the middle, far longer than the wire needs between two
  // bytes of one reply, so the rest of it is lost.
  bool complete = false;
  // What came first instead of a frame (the bootloader's announcement
  // after a reset, the application's output, noise); empty when nothing
  // did or a frame began.
  std::string stray;
  // What arrived after the frame in the same read, kept for a caller that
  // waits for the next frame (receive).
  std::string rest;
};

// Once a reply has begun, its bytes follow back to back on the wire; a
// pause this long inside a reply means the rest of it is lost. The time
// limits of the requests still apply to a reply that has not begun.
inline constexpr double REPLY_GAP = 0.1;
// A unit that keeps talking unasked for longer than the longest reply takes
// on the wire (16 KB at 250,000 baud: 0.66 s) is not answering a request.
inline constexpr double UNASKED_TALK = 1.0;

// What the unit said besides a whole frame in an exchange that failed.
enum class Unasked {
  nothing,    // silence, or a whole frame that failed its check: the line is quiet
  noise,      // a frame cut off or stray bytes, now discarded until the line fell quiet
  announced,  // among them the bootloader's or the application's announcement
  talking,    // it kept talking for `limit`: no reply is that long
};
// Reads the rest of what the unit says after `reply` until the line has been
// quiet for REPLY_GAP, at most `limit` seconds, and tells what it was.
Unasked unasked(Link& link, const Exchange& reply, double limit);

// Tells, over the failed exchanges of one step, when the unit no longer
// answers the pass: it keeps talking on its own (its application runs), or
// it announced itself and then left a request without a byte of reply (it
// has reset into its bootloader, which answers no frame until it is
// entered again), or it left `silences` requests in a row without a byte
// (0: silence alone never tells). An announcement alone proves nothing: the
// bootloader answers a poke between frames, and a request whose STX was
// lost reads as such bytes.
class Departure {
 public:
  explicit Departure(int silences = 0) : silences_(silences) {}
  // After a failed exchange; traces why when it returns true.
  bool left(Link& link, const Exchange& reply, double limit);

 private:
  int silences_;
  int silent_ = 0;
  bool announced_ = false;
};

// One exchange: frames `data`, writes it, and collects and checks the reply.
Exchange exchange(Link& link, const Bytes& data, double timeout, bool calccrc = true);
// The next reply frame, without a request: for a reply that a late frame
// of an earlier request came before. `already`: what the last exchange read
// after its frame (Exchange::rest).
Exchange receive(Link& link, double timeout, bool calccrc = true, std::string_view already = {});

// One exchange: frames `data`, writes it, and collects and checks the reply.
std::optional<Bytes> send(Link& link, const Bytes& data, double timeout = 3.0, bool calccrc = true,
                          bool get_reply = true);

void flush_comport(Link& link);
// Discards what arrives until the line has been quiet for `quiet` seconds,
// at most `limit` seconds: after a reply that went wrong, the rest of it, or
// a reply the unit still owes to an earlier request, must not meet the next
// request. Ends at once when the link is gone.
struct Discarded {
  std::string text;    // the first few KB of what was discarded
  bool quiet = false;  // the line fell quiet before the limit
};
Discarded discard_until_quiet(Link& link, double quiet, double limit);
bool wait_for(Link& link, std::string_view s, double timeout);
// A write that does not go out leaves the port gone (it says so itself).
void write_raw(Link& link, std::string_view s);
std::string read_raw(Link& link, std::size_t length, double timeout = 1.0);
void set_baudrate(Link& link, int baudrate);

// False once the port has lost its device or a write to it did not go out.
bool is_connected(const Link& link);
// True when the link's operations should end at once: the port has lost its
// device (or a write to it failed), or the link's stop was asked for. Every
// exchange, wait and retry loop asks this, so a unit pulled out mid-pass
// fails the pass in a moment.
bool gone(Link& link);

void release(Link& link);
void close(Link& link);

// Port text <-> byte lists, one byte per character.
Bytes to_bytes(std::string_view text);
std::string to_text(const Bytes& bytes);


// The platform choice, made once per process on first use: prints which
// system runs (to `out`). Safe from any thread.
void load(const trace::Tracer& out = {});

}  // namespace msg
