#pragma once
// Making the port a link talks through: the USB converter, or a serial port
// (an FTDI adapter or any serial device the developer names).
//
// Threading: open_port and claim may be called from any thread, each on its
// own port; the port they make then belongs to that thread (see port.h).
// Several threads may open and claim different converters at once.

#include <memory>
#include <string>

#include "communication/port.h"
#include "communication/usbhid.h"
#include "util/clock.h"
#include "util/trace.h"

namespace communication {

// Which port to open.
struct PortChoice {
  bool usb = true;  // the converter; false: a serial port
  // The converter by the path its HID access lists it under, or a serial
  // device (/dev/ttyUSB0, COM5, a pseudo-terminal). Empty: the first free
  // converter, or the first FTDI adapter.
  std::string name;
};

struct OpenedPort {
  // Null when a serial port could not be opened; `error` then says why.
  std::shared_ptr<Port> port;
  // USB: the same port as a converter, not claimed yet (see claim).
  std::shared_ptr<Hid> converter;
  std::string error;
  // A serial port that another program has open, or that this user may not open.
  bool held = false;
  bool denied = false;
  // USB: why no converter will ever be found (the HID library could not
  // start), or what looks amiss with the way to the converters (a simulator
  // socket that is not there), already traced; empty when nothing is.
  std::string notice;
};

// A serial port is opened at once. A converter's port is made and left to
// `claim`, which may have to be tried until a converter is free. Every trace
// line of the port goes to `out`; its pauses and time limits are measured by
// `clock`.
OpenedPort open_port(const PortChoice& choice, const trace::Tracer& out, std::shared_ptr<util::Clock> clock);

// One attempt to claim the converter the choice names (the first free one
// when it names none).
bool claim(Hid& converter, const PortChoice& choice);

}  // namespace communication
