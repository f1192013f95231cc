#include "tools/dev/devices.h"

#include <fmt/format.h>

#include <chrono>
#include <cstdio>

#include "bootloader/msg.h"

#include "communication/usbhid.h"
#include "protocol/converter.h"

namespace devtool {
namespace {

// The converter answers a claim within a few milliseconds; a slow hub gets
// ten times that.
constexpr auto CLAIM_ANSWER = std::chrono::milliseconds(500);

// The holder the converter names in its answer to our claim; none without an
// answer in time.
std::optional<protocol::Cookie> ask_holder(communication::HidDevice& device) {
  if (!device.write(protocol::cookie_report(communication::hid_cookie))) return std::nullopt;
  const auto deadline = std::chrono::steady_clock::now() + CLAIM_ANSWER;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    auto report = device.read(static_cast<int>(left.count()));
    if (!report) return std::nullopt;  // unplugged meanwhile
    auto parsed = protocol::parse_input_report(*report);
    if (parsed && parsed->kind == protocol::InputReport::Kind::cookie) return parsed->cookie;
  }
}

}  // namespace

std::vector<ConverterState> probe_converters(communication::HidAccess& access) {
  std::vector<ConverterState> out;
  for (auto& info : access.enumerate(protocol::VENDOR_ID, protocol::PRODUCT_ID)) {
    ConverterState state{info};
    state.denied = communication::open_denied(info.path);
    auto device = state.denied ? nullptr : access.open_path(info.path);
    if (device) {
      state.can_open = true;
      if (auto holder = ask_holder(*device)) {
        state.answered = true;
        state.held = *holder != communication::hid_cookie;
        // Ours now: give it straight back.
        if (!state.held) device->write(protocol::cookie_report(communication::hid_cookie));
      }
    }
    out.push_back(std::move(state));
  }
  return out;
}

std::string devices_text(const std::vector<ConverterState>& converters,
                         const std::vector<communication::SerialPortInfo>& ports) {
  std::string text = fmt::format("Converters (USB {:04x}:{:04x}):\n", protocol::VENDOR_ID, protocol::PRODUCT_ID);
  if (converters.empty()) text += "  none\n";
  for (const auto& c : converters) {
    std::string open = c.can_open ? "yes" : c.denied ? "no (permission denied: install the udev rule)" : "no";
    std::string held = !c.can_open ? "unknown" : !c.answered ? "unknown (no answer)" : c.held ? "yes" : "no";
    text += fmt::format("  {}  serial {}  can open: {}  held by another program: {}\n", c.device.path,
                        c.device.serial.empty() ? "none" : c.device.serial, open, held);
  }
  for (const auto& c : converters)
    if (c.denied) {
      text += msg::denied_notice(c.device.path) + "\n";
      break;
    }
  text += "Serial ports:\n";
  if (ports.empty()) text += "  none\n";
  for (const auto& p : ports) text += fmt::format("  {}  {}  {}\n", p.device, p.description, p.hwid);
  return text;
}

int run_devices() {
  const auto converters = probe_converters(*communication::hid_access());
  const auto text = devices_text(converters, communication::serial_access()->list_ports());
  std::fputs(text.c_str(), stdout);
  return 0;
}

}  // namespace devtool
