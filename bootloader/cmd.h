#pragma once
// Upgrade events: what a programming pass tells the window, over a
// thread-safe queue without size limit.

#include <string>
#include <optional>
#include <string_view>

#include "bootloader/pass_result.h"
#include "util/fifo.h"

namespace cmd {

inline constexpr std::string_view SUCCESS = "success";
inline constexpr std::string_view USBCONNECT = "usbconnect";
inline constexpr std::string_view USBDISCONNECT = "usbdisconnect";
inline constexpr std::string_view ERROR = "error";
inline constexpr std::string_view WRONG_HARDWARE = "wrong_hardware";

// What the window learns of a failed pass, so that it can tell the person in
// front of it why without reading the trace.
struct FailedPass {
  commands::Reason reason = commands::Reason::stopped;
  // The failure's line for people ("the image is for model 7051, the unit is
  // model 7043"); empty when it brought none.
  std::string detail;
  // 7000 plus the hardware id the unit's bootloader reported; none when the
  // pass never read it.
  std::optional<int> unit_model;
  // The pass had begun to erase or write the unit's flash.
  bool flash_touched = false;
  bool operator==(const FailedPass&) const = default;
};

// The last event of a failed pass: ERROR, a colon and the reason's name
// ("error:verify"), then what else the pass knows, separated by '|'.
std::string failed_event(commands::Reason reason);
std::string failed_event(const FailedPass& failed);
// True for ERROR, with or without a reason; `reason` gets the reason's name
// (empty for a bare ERROR).
bool is_failed_event(std::string_view event, std::string_view* reason = nullptr);
// The failure an ERROR event carries; none for other events and for a bare
// ERROR or an unknown reason name.
std::optional<FailedPass> parse_failed_event(std::string_view event);

// While the link waits for a converter: why it cannot go on, posted when the
// reason appears, changes or goes away ("waiting:held", "waiting:").
inline constexpr std::string_view WAITING = "waiting:";
enum class WaitReason { none, held, permission, usb_library };
std::string waiting_event(WaitReason reason);
std::optional<WaitReason> parse_waiting_event(std::string_view event);

using Queue = util::Fifo<std::string>;

}  // namespace cmd
