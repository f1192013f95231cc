#pragma once
// Upgrade events: what a programming pass tells the window, over a
// thread-safe queue without size limit. Each event is a type of its own; the
// window visits them and decides from their fields (a failure's Reason),
// never from text.
//
// Threading: the queue may be written from any thread and read from any
// other; the events are values, copied in and out.

#include <optional>
#include <string>
#include <variant>

#include "bootloader/pass_result.h"
#include "util/fifo.h"

namespace cmd {

// The pass claimed its converter (or opened its serial port): the upgrade
// begins.
struct Connected {
  bool operator==(const Connected&) const = default;
};

// The converter (or the serial port) was gone when the pass ended; posted
// ahead of the pass's own end.
struct Disconnected {
  bool operator==(const Disconnected&) const = default;
};

// While the link waits for a converter: why it cannot go on, posted when the
// reason appears, changes or goes away (none).
enum class WaitReason { none, held, permission, usb_library };
struct Waiting {
  WaitReason reason = WaitReason::none;
  bool operator==(const Waiting&) const = default;
};

// The pass verified the unit: its last event.
struct Succeeded {
  bool operator==(const Succeeded&) const = default;
};

// The pass failed: its last event, with what the window needs to tell the
// person in front of it why, without reading the trace.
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

// The pass's row could not be added to the upgrade record; posted ahead of
// the pass's last event. `why` is the error.
struct RecordFailed {
  std::string why;
  bool operator==(const RecordFailed&) const = default;
};

using Event = std::variant<Connected, Disconnected, Waiting, Succeeded, FailedPass, RecordFailed>;

using Queue = util::Fifo<Event>;

}  // namespace cmd
