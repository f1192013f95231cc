#pragma once
// Upgrade events: what a programming pass tells the window, over a
// thread-safe queue without size limit.

#include <string>
#include <string_view>

#include "util/fifo.h"

namespace cmd {

inline constexpr std::string_view SUCCESS = "success";
inline constexpr std::string_view USBCONNECT = "usbconnect";
inline constexpr std::string_view USBDISCONNECT = "usbdisconnect";
inline constexpr std::string_view ERROR = "error";
inline constexpr std::string_view WRONG_HARDWARE = "wrong_hardware";

using Queue = util::Fifo<std::string>;

}  // namespace cmd
