#include "communication/open_port.h"

#include <fmt/format.h>

#include "communication/hid_access.h"
#include "communication/rs232.h"
#include "protocol/converter.h"

namespace communication {

OpenedPort open_port(const PortChoice& choice, const trace::Tracer& out, std::shared_ptr<util::Clock> clock) {
  OpenedPort opened;
  if (!choice.usb) {
    // Opening the serial port is all there is: no converter, no claim.
    auto serial = Rs232::open(choice.name, nullptr, out, std::move(clock));
    opened.port = std::move(serial.port);
    opened.error = std::move(serial.error);
    opened.held = serial.held;
    opened.denied = serial.denied;
    return opened;
  }
  {
    auto access = hid_access();
    if (auto what = access->describe(); !what.empty()) out.print("USB access: {}", what);
    // Without its library no converter will ever be found: say so rather than wait in silence.
    if (auto why = access->start_error(); !why.empty()) {
      opened.notice = fmt::format("The USB HID library could not start ({}); no converter can be found.", why);
      out.line(opened.notice);
    } else if (auto warning = access->warning(); !warning.empty()) {
      opened.notice = warning;
      out.line(opened.notice);
    }
  }
  auto hid = std::make_shared<Hid>(out);
  hid->clock = std::move(clock);  // the claim's pauses and the reads' limits go by the link's time
  opened.converter = hid;
  opened.port = std::move(hid);
  return opened;
}

bool claim(Hid& converter, const PortChoice& choice) {
  return choice.name.empty() ? converter.connect(protocol::VENDOR_ID, protocol::PRODUCT_ID)
                             : converter.connect_path(choice.name);
}

}  // namespace communication
