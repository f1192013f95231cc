/*
 * Turns reasons, failures and pass results into text. reason_name() gives the fixed key and
 * reason_text() the default sentence; Failure, PassResult and the stream operators are built on
 * these two. A failure's detail replaces the sentence but never the key.
 */
#include "bootloader/pass_result.h"

#include <iterator>

namespace commands {

// These strings end up in the upgrade record's reason_code column, so changing one changes what
// its readers must match.
std::string_view reason_name(Reason reason) {
  switch (reason) {
    case Reason::not_found: return "not-found";
    case Reason::held: return "held";
    case Reason::permission: return "permission";
    case Reason::entry: return "entry";
    case Reason::unsupported_bootloader: return "unsupported-bootloader";
    case Reason::wrong_hardware: return "wrong-hardware";
    case Reason::erase: return "erase";
    case Reason::write: return "write";
    case Reason::read_back: return "read-back";
    case Reason::verify: return "verify";
    case Reason::disconnected: return "disconnected";
    case Reason::stopped: return "stopped";
    case Reason::file: return "file";
  }
  // Reached only by a value outside the enumerators; with no default case, compilers can warn when
  // a new Reason is not handled.
  return "?";
}

std::string_view reason_text(Reason reason) {
  switch (reason) {
    case Reason::not_found: return "no converter was taken";
    case Reason::held: return "held by another program";
    case Reason::permission: return "no permission to open the converter";
    case Reason::entry: return "the bootloader could not be entered";
    case Reason::unsupported_bootloader: return "the bootloader's version is not supported";
    case Reason::wrong_hardware: return "the image is for other hardware";
    case Reason::erase: return "erasing failed";
    case Reason::write: return "writing failed";
    case Reason::read_back: return "the read-back failed";
    case Reason::verify: return "verify failed";
    case Reason::disconnected: return "the converter was disconnected";
    case Reason::stopped: return "stopped";
    case Reason::file: return "a file could not be read or written";
  }
  return "?";
}

// The address is not added: a caller that wants it shown puts it into the detail.
std::string Failure::text() const { return detail.empty() ? std::string(reason_text(reason)) : detail; }

std::string_view PassResult::name() const { return failure_ ? reason_name(failure_->reason) : "ok"; }

std::string PassResult::text() const { return failure_ ? failure_->text() : std::string(); }

// Failure(Reason::held) without detail prints "held: held by another program".
std::ostream& operator<<(std::ostream& out, const Failure& failure) {
  return out << reason_name(failure.reason) << ": " << failure.text();
}

std::ostream& operator<<(std::ostream& out, const PassResult& result) {
  // Must come first, since failure() dereferences an optional that is empty for a verified pass.
  if (result.ok()) return out << "ok";
  return out << result.failure();
}

}  // namespace commands
