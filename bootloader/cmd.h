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

// The last event of a failed pass: ERROR, a colon and the reason's name
// ("error:verify"), so that the window knows why without reading the trace.
std::string failed_event(commands::Reason reason);
// True for ERROR, with or without a reason; `reason` gets the reason's name
// (empty for a bare ERROR).
bool is_failed_event(std::string_view event, std::string_view* reason = nullptr);

using Queue = util::Fifo<std::string>;

}  // namespace cmd
