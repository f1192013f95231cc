#pragma once
// The entry handshake texts, agreed with the unit's firmware. The bootloader
// client and the simulated unit both take them from here.
//
// Threading: constants, read from any thread.

#include <string_view>

namespace handshake {

// Printed by the bootloader each time it starts, at the bootloader speed.
inline constexpr std::string_view BOOT_ANNOUNCE = "~VBL>";
// The host's answer to BOOT_ANNOUNCE; keeps the bootloader in programming mode.
inline constexpr std::string_view BOOT_UNLOCK = "~VBLK";
// Printed by the running application when poked with "x" at its speed.
inline constexpr std::string_view APP_ANNOUNCE = "~VAP>";
// The host's answer to APP_ANNOUNCE: restart into the bootloader.
inline constexpr std::string_view APP_RESTART = "~RBL";
// The log console's other answer to APP_ANNOUNCE.
inline constexpr std::string_view APP_RESTART_ALT = "~RST";

// The poke that asks for an announcement.
inline constexpr std::string_view POKE = "x";

static_assert(BOOT_ANNOUNCE.size() == 5 && BOOT_UNLOCK.size() == 5 && APP_ANNOUNCE.size() == 5);
static_assert(APP_RESTART.size() == 4 && APP_RESTART_ALT.size() == 4);

}  // namespace handshake
