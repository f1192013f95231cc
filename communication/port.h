#pragma once
// The port: the program's only path to the unit's UART. Ports carry text in
// which each character stands for one byte (character code = byte value).
//
// Threading: a port is used by one thread at a time, the thread of the link
// that owns it; ports on different threads are independent.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace communication {

class Port {
 public:
  virtual ~Port() = default;

  // True while the port has its device; false from the first write that did
  // not go out, so that nobody waits for a reply to it.
  virtual bool isconnected() = 0;
  // True when this host holds the converter after the call.
  virtual bool get_version() = 0;
  virtual void set_baudrate(int baudrate) = 0;
  virtual void set_baudrate_now(int baudrate) = 0;
  // Returns once the bytes are handed to the device; nothing is acknowledged
  // by the unit. False when they did not go out (the device is gone, or
  // refused them), so that the caller need not wait for a reply.
  virtual bool write(std::string_view text) = 0;
  // Up to `length` characters; returns as soon as that many are there, else
  // when the time limit has passed. Never an absent result, possibly empty.
  virtual std::string read(std::size_t length, double timeout = 1.0) = 0;
  // Like read, but returns as soon as anything has arrived (up to `length`
  // characters), so that a caller that recognises the end of a reply by
  // itself need not sit out the time limit.
  virtual std::string read_some(std::size_t length, double timeout) { return read(length, timeout); }
  // The longest reply one bootloader read request should ask for on this
  // path; longer ones are split by the caller.
  virtual std::size_t max_read_chunk() const { return 16384; }
  virtual void release() = 0;
  virtual void close() = 0;
  // The same, without the notice a port gives when its device is lost: for
  // a port closed on purpose.
  virtual void close_quietly() { close(); }

  // What the port's device is called: a serial port's device (/dev/ttyUSB0,
  // COM5), a converter's path in its HID access. Empty when it has none.
  virtual std::string name() const { return {}; }
  // The USB serial number of the converter claimed last; empty when it
  // reports none or the port is no converter.
  virtual std::string serial_number() const { return {}; }
  // True when the unit takes text only while this host holds the claim on
  // the port's converter; a serial port passes it always.
  virtual bool writes_need_claim() const { return false; }
  // Whether the converter's last answer to a claim or release named this
  // host as its holder; false where there is no claim.
  virtual bool claimed() const { return false; }
  // Another program's claim on the converter: its cookie as text while the
  // converter's last answer named one. Nothing where the port cannot tell (a
  // serial port cannot be opened by a second program while this one has it).
  virtual std::optional<std::string> other_holder() const { return std::nullopt; }
};

}  // namespace communication
