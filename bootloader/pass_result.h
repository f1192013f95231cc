#pragma once
// How a pass ended: verified, or failed for one of a closed set of reasons
// with a line for people. The drivers return it, and the window, the CLI, its
// JSON events and the upgrade record carry it as it is: whoever needs to act
// on a failure looks at its Reason, never at its text.
//
// Threading: value types and pure functions, safe from any thread.

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>

namespace commands {

enum class Reason {
  not_found,               // no converter or serial port to take
  held,                    // another program holds the converter
  permission,              // this user may not open the device
  entry,                   // the bootloader could not be entered
  unsupported_bootloader,  // its version is one this program does not speak
  wrong_hardware,          // the image is for another model or revision
  erase,                   // an erase request was refused
  write,                   // a write request was refused (at `address`)
  read_back,               // the flash could not be read back
  verify,                  // the flash read back differs (at `address`)
  disconnected,            // the converter or the serial port went away
  stopped,                 // a stop was asked for, or the developer gave up
  file,                    // the image file could not be read, or a file not written
};

// A stable short name for scripts and records: "not-found", "held", ...
std::string_view reason_name(Reason reason);
// A short sentence for people, used when a failure brings no detail.
std::string_view reason_text(Reason reason);

struct Failure {
  Failure(Reason why, std::string what = {}, std::optional<std::uint32_t> where = std::nullopt)
      : reason(why), detail(std::move(what)), address(where) {}

  Reason reason;
  // What went wrong, in a few words for people; may be empty.
  std::string detail;
  // The flash address of a refused write or of the first wrong byte.
  std::optional<std::uint32_t> address;

  // The detail, or the reason's own text when there is none.
  std::string text() const;
  bool operator==(const Failure&) const = default;
};

class PassResult {
 public:
  // A failed pass.
  PassResult(Failure failure) : failure_(std::move(failure)) {}  // NOLINT: implicit on purpose
  // The unit's flash was read back equal to the image. The verify step is
  // the one place that may say so.
  static PassResult verified() { return PassResult(); }

  bool ok() const { return !failure_; }
  explicit operator bool() const { return ok(); }
  // Only for a failed pass.
  const Failure& failure() const { return *failure_; }
  // reason_name of the failure, "ok" for a verified pass.
  std::string_view name() const;
  // The failure's text; empty for a verified pass.
  std::string text() const;

 private:
  PassResult() = default;
  std::optional<Failure> failure_;
};

// "verify: verify failed at 0x0600", "ok": for test messages and traces.
std::ostream& operator<<(std::ostream& out, const PassResult& result);
std::ostream& operator<<(std::ostream& out, const Failure& failure);

}  // namespace commands
