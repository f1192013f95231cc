// Entering the bootloader: catch its announcement after a start and answer
// it, or ask the running application to restart into it first.

#include <fmt/format.h>

#include "bootloader/commands.h"
#include "protocol/handshake.h"
#include "bootloader/msg.h"
#include "util/clock.h"
#include "util/trace.h"

namespace commands {

std::optional<BootloaderInfo> bootloader_info;

namespace {

constexpr double FIRST_LOOK = 0.2;
constexpr double FIRST_UNLOCK_WINDOW = 1.2;
constexpr double UNLOCK_WINDOW_AFTER_RESTART = 6.0;
constexpr std::size_t ANSWER_LENGTH = 20;
constexpr double ANSWER_TIMEOUT = 0.1;
constexpr double APPLICATION_WINDOW = 10.0;
constexpr double PAUSE_AFTER_FAILED_ENTRY = 1.0;

void poke(int which) {
  trace::print("\ntrying again {} - sending \"{}\"", which, handshake::POKE);
  msg::write_raw(handshake::POKE);
}

// Characters a terminal shows as they are; anything else would scramble it.
bool showable(std::string_view text) {
  for (unsigned char c : text) {
    if (c == '\r' || c == '\n' || c == '\t') continue;
    if (c < 0x20 || c > 0x7E) return false;
  }
  return true;
}

// Sends BOOT_UNLOCK and reads the bootloader's answer; true when any came.
bool answer_announcement(double started) {
  msg::write_raw(handshake::BOOT_UNLOCK);
  trace::print("\nset_bootloader_mode: Restart took: {:.2f}", util::now() - started);
  const std::string got = msg::read_raw(ANSWER_LENGTH, ANSWER_TIMEOUT);
  std::string codes;
  for (unsigned char c : got) codes += fmt::format("{:02x}", c);
  trace::print("set_bootloader_mode: got:  {}", codes);
  if (showable(got))
    trace::print("set_bootloader_mode: len={} got: {}", got.size(), got);
  else
    trace::line("set_bootloader_mode: got illegal char.");
  return !got.empty();
}

}  // namespace

bool _unlock_bootloader(double timeout) {
  trace::print("\nTrying to unlock the boot loader... (timeout={:.2f})", timeout);
  msg::set_baudrate(BOOTLOADER_BAUDRATE);
  msg::flush_comport();
  const double started = util::now();

  // Look 1: a bootloader that has just started announces itself at once.
  if (msg::wait_for(handshake::BOOT_ANNOUNCE, FIRST_LOOK)) {
    if (answer_announcement(started)) return true;
    poke(1);
  } else {
    poke(2);
  }

  // Look 2: a poke makes a waiting bootloader announce itself again.
  if (msg::wait_for(handshake::BOOT_ANNOUNCE, timeout)) {
    if (answer_announcement(started)) return true;
    poke(1);
  }

  msg::set_baudrate(APPLICATION_BAUDRATE);
  trace::line("\nTrying to unlock the boot loader... failed.");
  return false;
}

bool set_bootloader_mode() {
  trace::line("\nTrying to break the application and go into bootloader mode.");
  if (_unlock_bootloader(FIRST_UNLOCK_WINDOW)) return true;

  // No bootloader answered: the application is running. Ask it, at its own
  // speed, to restart into the bootloader.
  msg::set_baudrate(APPLICATION_BAUDRATE);
  trace::line("\nWaiting 10 s for application boot cmd.");
  msg::write_raw(handshake::POKE);
  if (msg::wait_for(handshake::APP_ANNOUNCE, APPLICATION_WINDOW)) {
    msg::write_raw(handshake::APP_RESTART);
    if (_unlock_bootloader(UNLOCK_WINDOW_AFTER_RESTART)) return true;
  }

  trace::line("\nset_bootloader_mode: Error! Failed entering bootloader mode.");
  msg::set_baudrate(BOOTLOADER_BAUDRATE);
  return false;
}

bool connect_bootloader(int max_retries) {
  for (int attempt = 0; attempt < max_retries; ++attempt) {
    if (!set_bootloader_mode()) {
      util::sleep(PAUSE_AFTER_FAILED_ENTRY);
      continue;
    }
    bootloader_info = cmd_read_bootloader_information();
    if (!bootloader_info) continue;
    if (bootloader_info->error) return false;
    return true;
  }
  trace::line("connect_bootloader: ERROR! Failed connecting to the boot loader.");
  return false;
}

}  // namespace commands
