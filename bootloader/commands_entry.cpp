// Entering the bootloader: catch its announcement after a start and answer
// it, or ask the running application to restart into it first.

#include <fmt/format.h>

#include <utility>

#include "bootloader/commands.h"
#include "protocol/handshake.h"
#include "bootloader/msg.h"

namespace commands {

namespace {

constexpr double FIRST_LOOK = 0.2;
constexpr double FIRST_UNLOCK_WINDOW = 1.2;
constexpr double UNLOCK_WINDOW_AFTER_RESTART = 6.0;
constexpr std::size_t ANSWER_LENGTH = 20;
constexpr double ANSWER_TIMEOUT = 0.1;
constexpr double APPLICATION_WINDOW = 10.0;
constexpr double PAUSE_AFTER_FAILED_ENTRY = 1.0;
// A running application answers the poke within a line's time, even at
// 4,800 baud while it prints; one that does not is not waited for longer.
constexpr double APPLICATION_FIRST_WINDOW = 1.0;

void poke(Link& link, int which) {
  link.trace.print("\ntrying again {} - sending \"{}\"", which, handshake::POKE);
  msg::write_raw(link, handshake::POKE);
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
bool answer_announcement(Link& link, double started) {
  const auto& out = link.trace;
  msg::write_raw(link, handshake::BOOT_UNLOCK);
  out.print("\nset_bootloader_mode: Restart took: {:.2f}", link.clock->now() - started);
  const std::string got = msg::read_raw(link, ANSWER_LENGTH, ANSWER_TIMEOUT);
  std::string codes;
  for (unsigned char c : got) codes += fmt::format("{:02x}", c);
  out.print("set_bootloader_mode: got:  {}", codes);
  if (showable(got))
    out.print("set_bootloader_mode: len={} got: {}", got.size(), got);
  else
    out.line("set_bootloader_mode: got illegal char.");
  return !got.empty();
}

Failure not_entered() { return {Reason::entry, "the bootloader could not be entered"}; }

}  // namespace

Outcome<> _unlock_bootloader(Link& link, double timeout) {
  link.trace.print("\nTrying to unlock the boot loader... (timeout={:.2f})", timeout);
  msg::set_baudrate(link, link.bootloader_baudrate);
  msg::flush_comport(link);
  const double started = link.clock->now();

  // Look 1: a bootloader that has just started announces itself at once.
  if (msg::wait_for(link, handshake::BOOT_ANNOUNCE, FIRST_LOOK)) {
    if (answer_announcement(link, started)) return done();
    poke(link, 1);
  } else {
    poke(link, 2);
  }

  // Look 2: a poke makes a waiting bootloader announce itself again.
  if (msg::wait_for(link, handshake::BOOT_ANNOUNCE, timeout)) {
    if (answer_announcement(link, started)) return done();
    poke(link, 1);
  }

  msg::set_baudrate(link, link.application_baudrate);
  link.trace.line("\nTrying to unlock the boot loader... failed.");
  return not_entered();
}

Outcome<> set_bootloader_mode(Link& link) {
  link.trace.line("\nTrying to break the application and go into bootloader mode.");
  if (_unlock_bootloader(link, FIRST_UNLOCK_WINDOW)) return done();

  // No bootloader answered: the application is running. Ask it, at its own
  // speed, to restart into the bootloader.
  msg::set_baudrate(link, link.application_baudrate);
  link.trace.line("\nWaiting 10 s for application boot cmd.");
  msg::write_raw(link, handshake::POKE);
  if (msg::wait_for(link, handshake::APP_ANNOUNCE, APPLICATION_WINDOW)) {
    msg::write_raw(link, handshake::APP_RESTART);
    if (_unlock_bootloader(link, UNLOCK_WINDOW_AFTER_RESTART)) return done();
  }

  link.trace.line("\nset_bootloader_mode: Error! Failed entering bootloader mode.");
  msg::set_baudrate(link, link.bootloader_baudrate);
  return not_entered();
}

Outcome<> set_bootloader_mode_application_first(Link& link) {
  link.trace.line("\nThe application is running: asking it to restart into the bootloader.");
  msg::set_baudrate(link, link.application_baudrate);
  msg::flush_comport(link);
  msg::write_raw(link, handshake::POKE);
  if (msg::wait_for(link, handshake::APP_ANNOUNCE, APPLICATION_FIRST_WINDOW)) {
    msg::write_raw(link, handshake::APP_RESTART);
    if (_unlock_bootloader(link, UNLOCK_WINDOW_AFTER_RESTART)) return done();
  }
  if (msg::gone(link)) return not_entered();
  link.trace.line("\nThe application did not restart into the bootloader: the whole entry follows.");
  return set_bootloader_mode(link);
}

Outcome<BootloaderInfo> connect_bootloader(Link& link, int max_retries, bool application_first) {
  for (int attempt = 0; attempt < max_retries && !msg::gone(link); ++attempt) {
    // Only the first attempt trusts what the console saw.
    const bool restart_first = std::exchange(application_first, false);
    if (!(restart_first ? set_bootloader_mode_application_first(link) : set_bootloader_mode(link))) {
      // A converter that is gone ends the attempts now, not after a pause.
      if (!msg::gone(link)) link.clock->sleep(PAUSE_AFTER_FAILED_ENTRY);
      continue;
    }
    auto info = cmd_read_bootloader_information(link);
    link.bootloader_info.reset();
    if (info) link.bootloader_info = *info;
    // A bootloader this program does not speak is not asked again.
    if (info || info.failure().reason == Reason::unsupported_bootloader) return info;
  }
  link.trace.line("connect_bootloader: ERROR! Failed connecting to the boot loader.");
  return not_entered();
}

}  // namespace commands
