// Why a wait for a converter goes on while one is plugged in: said once, so
// that the person waiting is not left guessing and the trace is not flooded.

#include <fmt/format.h>

#include "bootloader/claim.h"
#include "communication/hid_access.h"
#include "communication/usbhid.h"
#include "protocol/converter.h"

namespace msg {
namespace {

// A device scan per claim attempt (ten a second) would cost the wait CPU.
constexpr double LOOK_INTERVAL = 1.0;

std::string name_of(const communication::HidDeviceInfo& device) {
  return device.serial.empty() ? device.path : fmt::format("{} (serial {})", device.path, device.serial);
}

}  // namespace

std::string denied_notice(const std::string& path) {
  return fmt::format(
      "The converter {} is plugged in, but this user may not open it (permission denied). "
      "Install the udev rule that gives the user at the desktop access to it: the velmor package brings it "
      "(/usr/lib/udev/rules.d/70-velmor.rules); for a source build run sudo scripts/install-udev.sh. "
      "Then plug the converter in again.",
      path);
}

std::string held_notice(const std::string& name) {
  return fmt::format("The converter {} is held by another program; waiting until it lets go.", name);
}

std::string held_advice() { return "if no other program is using it, unplug the converter and plug it in again"; }

void WaitNotice::say(const std::string& text) {
  trace_.line(text);
  if (options_.notice) options_.notice(text);
}

void WaitNotice::check(const communication::Hid& hid) {
  // Counted at every failed claim, not only when it is time to look.
  held_refusals_ = hid.held_elsewhere() ? held_refusals_ + 1 : 0;
  if (!advice_said_ && held_said_ && held_refusals_ >= HELD_REFUSALS_BEFORE_ADVICE) {
    advice_said_ = true;
    say(fmt::format("The converter is still held. A program that ended abruptly (killed, crashed or powered "
                          "off) leaves its claim in the converter until it is unplugged: {}.",
                          held_advice()));
  }
  const double now = clock_.now();
  if (now < next_look_) return;
  next_look_ = now + LOOK_INTERVAL;
  if (started_ < 0) started_ = now;

  // Said at the start of the wait (open_port); once more when the wait goes
  // on and it still holds, for whoever missed it.
  if (!warning_said_again_ && now - started_ >= WARNING_AGAIN) {
    warning_said_again_ = true;
    if (auto warning = communication::hid_access()->warning(); !warning.empty()) say("Still waiting. " + warning);
  }

  // Looked at afresh each time, so that a watcher learns when the reason
  // goes away; each text is said once per wait.
  auto reason = cmd::WaitReason::none;
  if (!communication::hid_access()->start_error().empty()) {
    reason = cmd::WaitReason::usb_library;  // said by open_port already
  } else if (const auto present = communication::hid_access()->enumerate(protocol::VENDOR_ID, protocol::PRODUCT_ID); !present.empty()) {
    if (hid.held_elsewhere()) {
      // A claim answered with somebody else's cookie: the converter is taken.
      reason = cmd::WaitReason::held;
      if (!held_said_) {
        held_said_ = true;
        say(held_notice(name_of(hid.device_info().path.empty() ? present.front() : hid.device_info())));
      }
    } else {
      for (const auto& device : present) {
        if (!communication::open_denied(device.path)) continue;
        reason = cmd::WaitReason::permission;
        if (!denied_said_) {
          denied_said_ = true;
          say(denied_notice(device.path));
        }
        break;
      }
    }
  }
  if (reason != reason_) {
    reason_ = reason;
    if (options_.on_wait_reason) options_.on_wait_reason(reason);
  }
}

}  // namespace msg
