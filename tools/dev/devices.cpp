/*
 * Lists the USB converters and serial ports of this computer in two steps: probing fills one plain
 * record per converter, and formatting turns those records into text. Only the probing step opens
 * converters and exchanges reports with them, so the text depends on the records and port list
 * passed in. run_devices joins the two and prints the library's own messages ahead of the listing.
 * A converter that cannot be opened or does not answer still gets its line.
 */
#include "tools/dev/devices.h"

#include <fmt/format.h>

#include <chrono>
#include <cstdio>

#include "bootloader/msg.h"

#include "communication/hid_descriptor.h"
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
  // The deadline is set once, outside the loop, so unrelated reports cannot stretch the wait: if
  // one arrives after 200 ms, the next read gets at most 300 ms.
  const auto deadline = std::chrono::steady_clock::now() + CLAIM_ANSWER;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // The cast drops fractions, so with less than 1 ms left the count is 0 and the wait ends here;
    // read is only given a timeout of 1 ms or more.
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
    ConverterState state;
    state.device = info;
    state.denied = communication::open_denied(info.path);
    // A denied path is not tried; a null device leaves can_open false and skips the questions
    // below.
    auto device = state.denied ? nullptr : access.open_path(info.path);
    if (device) {
      state.can_open = true;
      state.descriptor = device->report_descriptor();
      if (!state.descriptor) state.descriptor_error = device->error();
      if (auto holder = ask_holder(*device)) {
        state.answered = true;
        // Our own cookie in the answer means the claim succeeded; a different one belongs to
        // another holder.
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
                         const std::vector<communication::SerialPortInfo>& ports, bool verbose,
                         const std::string& access) {
  std::string text;
  if (verbose && !access.empty()) text += fmt::format("USB access: {}\n", access);
  text += fmt::format("Converters (USB {:04x}:{:04x}):\n", protocol::VENDOR_ID, protocol::PRODUCT_ID);
  if (converters.empty()) text += "  none\n";
  for (const auto& c : converters) {
    std::string open = c.can_open ? "yes" : c.denied ? "no (permission denied: install the udev rule)" : "no";
    // The order of the tests matters, because held is also false when nothing was learnt: an
    // opened converter that gave no answer must read "unknown (no answer)", not "no".
    std::string held = !c.can_open    ? "unknown"
                       : !c.answered  ? "unknown (no answer)"
                       : c.held       ? "yes (" + msg::held_advice() + ")"
                                      : "no";
    text += fmt::format("  {}  serial {}  can open: {}  held by another program: {}\n", c.device.path,
                        c.device.serial.empty() ? "none" : c.device.serial, open, held);
    if (!c.can_open) continue;
    if (!c.descriptor) {
      if (verbose)
        text += fmt::format("    report descriptor: unknown ({})\n",
                            c.descriptor_error.empty() ? "not available here" : c.descriptor_error);
      continue;
    }
    const auto layout = communication::parse_report_descriptor(*c.descriptor);
    if (verbose) text += fmt::format("    report descriptor: {} bytes\n", c.descriptor->size());
    if (!layout) {
      text += "    warning: its report descriptor cannot be read: this is not the expected converter\n";
      continue;
    }
    for (const auto& w : communication::layout_warnings(*layout)) text += fmt::format("    warning: {}\n", w);
  }
  // The longer notice appears once, after the list, with the path of the first denied converter,
  // even when several are denied.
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

int run_devices(bool verbose) {
  const auto access = communication::hid_access();
  // Without its library nothing below can list a converter: said first, on every run.
  if (auto why = access->start_error(); !why.empty())
    std::fputs(fmt::format("The USB HID library could not start ({}); no converter can be found.\n", why).c_str(),
               stdout);
  if (auto warning = access->warning(); !warning.empty()) std::fputs((warning + "\n").c_str(), stdout);
  const auto converters = probe_converters(*access);
  const auto text = devices_text(converters, communication::serial_access()->list_ports(), verbose, access->describe());
  std::fputs(text.c_str(), stdout);
  // The status is 0 even when the library did not start or nothing was found.
  return 0;
}

}  // namespace devtool
