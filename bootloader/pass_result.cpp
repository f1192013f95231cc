#include "bootloader/pass_result.h"

#include "bootloader/cmd.h"

#include <iterator>

namespace commands {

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

std::string Failure::text() const { return detail.empty() ? std::string(reason_text(reason)) : detail; }

std::string_view PassResult::name() const { return failure_ ? reason_name(failure_->reason) : "ok"; }

std::string PassResult::text() const { return failure_ ? failure_->text() : std::string(); }

std::ostream& operator<<(std::ostream& out, const Failure& failure) {
  return out << reason_name(failure.reason) << ": " << failure.text();
}

std::ostream& operator<<(std::ostream& out, const PassResult& result) {
  if (result.ok()) return out << "ok";
  return out << result.failure();
}

}  // namespace commands

namespace cmd {

std::string failed_event(commands::Reason reason) {
  return std::string(ERROR) + ":" + std::string(commands::reason_name(reason));
}

namespace {

constexpr char FIELD = '|';

std::optional<commands::Reason> reason_named(std::string_view name) {
  for (int i = 0; i <= static_cast<int>(commands::Reason::file); ++i) {
    const auto reason = static_cast<commands::Reason>(i);
    if (commands::reason_name(reason) == name) return reason;
  }
  return std::nullopt;
}

// The next field of `rest`, which loses it and its separator.
std::string_view take_field(std::string_view& rest) {
  const auto end = rest.find(FIELD);
  const auto field = rest.substr(0, end);
  rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
  return field;
}

constexpr std::string_view WAIT_NAMES[] = {"", "held", "permission", "usb-library"};

}  // namespace

std::string failed_event(const FailedPass& failed) {
  std::string event = failed_event(failed.reason);
  event += FIELD;
  if (failed.unit_model) event += std::to_string(*failed.unit_model);
  event += FIELD;
  event += failed.flash_touched ? "1" : "0";
  event += FIELD;
  event += failed.detail;
  return event;
}

bool is_failed_event(std::string_view event, std::string_view* reason) {
  if (!event.starts_with(ERROR)) return false;
  event.remove_prefix(ERROR.size());
  if (!event.empty() && event.front() != ':') return false;
  if (reason) *reason = event.empty() ? event : event.substr(1, event.find(FIELD) - 1);
  return true;
}

std::optional<FailedPass> parse_failed_event(std::string_view event) {
  std::string_view name;
  if (!is_failed_event(event, &name)) return std::nullopt;
  const auto reason = reason_named(name);
  if (!reason) return std::nullopt;
  FailedPass failed;
  failed.reason = *reason;
  const auto fields = event.find(FIELD);
  if (fields == std::string_view::npos) return failed;
  std::string_view rest = event.substr(fields + 1);
  const auto model = take_field(rest);
  int number = 0;
  if (!model.empty() && model.size() <= 6 && model.find_first_not_of("0123456789") == std::string_view::npos) {
    for (char c : model) number = number * 10 + (c - '0');
    failed.unit_model = number;
  }
  failed.flash_touched = take_field(rest) == "1";
  failed.detail = std::string(rest);
  return failed;
}

std::string waiting_event(WaitReason reason) {
  return std::string(WAITING) + std::string(WAIT_NAMES[static_cast<int>(reason)]);
}

std::optional<WaitReason> parse_waiting_event(std::string_view event) {
  if (!event.starts_with(WAITING)) return std::nullopt;
  event.remove_prefix(WAITING.size());
  for (int i = 0; i < static_cast<int>(std::size(WAIT_NAMES)); ++i)
    if (WAIT_NAMES[i] == event) return static_cast<WaitReason>(i);
  return std::nullopt;
}

}  // namespace cmd
