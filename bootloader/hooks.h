#pragma once
// What a link tells whoever watches a pass, as one ordered stream of
// PassEvents: the stages, the progress of the bytes, the notices for the
// person in front of it, and how each pass ended with what it did to the
// flash. Also development mode's console phase between passes.
//
// Threading: every event is sent on the thread that runs the pass on its
// link, never on another, one at a time; a subscriber that hands something
// to another thread (a window's) does so through a queue of its own.
// Subscribe before the pass starts, on the link's thread.

#include <cstddef>
#include <functional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "bootloader/pass_result.h"

namespace image {
class ImageDict;
}

namespace msg {
class Link;
}

namespace commands {

// The image to write: a HEX file name, or an image dictionary.
using Source = std::variant<std::string, image::ImageDict>;

struct ProgramOptions;

// How a pass went about the flash.
enum class PassMode { full, fast, fast_then_full };
// "full", "fast", "fast then full": the words of the events and the record.
const char* mode_name(PassMode mode);

// How a fast pass checked the chunks it did not write: `read` back from the
// unit, or by the unit's own CRC of them (`crc`, only when every such chunk
// was confirmed that way). Written chunks are always read back.
enum class Compare { read, crc };
// "read", "crc": the words of the events and the record.
const char* compare_name(Compare compare);

// What a pass did to the unit's flash, for the stage lines, the events and
// the record. Reset at the start of every pass.
struct PassSummary {
  PassMode mode = PassMode::full;
  Compare compare = Compare::read;  // meaningful for a fast pass only
  std::size_t chunks = 0;          // write chunks the image spans
  std::size_t planned = 0;         // chunks the write stage that runs is about to write
  std::size_t chunks_written = 0;  // write requests the unit confirmed, over the whole pass
};

// The stages of a pass, for a person watching it (velmor-dev shows them).
// `comparing`: the fast pass reads the unit's flash to find what changed.
enum class Phase { waiting_for_unit, connected, entering_bootloader, comparing, erasing, writing, verifying, starting };
// The stage's words for people: "waiting for the unit", "converter claimed", ...
const char* phase_name(Phase phase);
// The stage's word for scripts: "waiting", "connected", "entering", ...
const char* phase_id(Phase phase);

// The events of a pass. The order is a contract that subscribers rely on:
//
// - A pass begins with PhaseEntered{waiting_for_unit} (program_unit,
//   read_eeprom) and enters its stages in the order they run.
// - Every Progress counts bytes of the stage last entered: a stage's
//   PhaseEntered precedes its Progress, and no Progress comes before the
//   pass's first PhaseEntered of a stage that moves bytes (comparing,
//   erasing, writing, verifying).
// - Notices may come at any point between the first event and PassEnded,
//   and, in development mode, between passes (the console's).
// - Each pass sends exactly one PassEnded, as its last event, with the
//   result the pass ends with. Outside development mode that is the result
//   program_unit or read_eeprom returns, on every way out but an exception.
//   In development mode every pass the console asks for ends with its
//   PassEnded once the port is back at the application's speed; the console
//   and its notices then follow, and the call itself sends none of its own
//   when the console ends it.

// A stage begins. `pass`: what the pass has done so far; when the write
// stage begins, `pass.planned` of `pass.chunks` chunks are about to be written.
struct PhaseEntered {
  Phase phase;
  PassSummary pass;
};
// `done` of `total` bytes of the stage last entered. Once per erase piece,
// written chunk and read-back request, so a subscriber costs the pass next
// to nothing.
struct Progress {
  std::size_t done;
  std::size_t total;
};
// Something the person waiting in front of the pass must read: why a wait
// goes on (this user may not open the converter, another program holds it),
// why a pass writes nothing. The trace gets the same line.
struct Notice {
  std::string text;
};
// The pass has ended with `result`; `pass`: what it did to the flash.
struct PassEnded {
  PassResult result;
  PassSummary pass;
};
using PassEvent = std::variant<PhaseEntered, Progress, Notice, PassEnded>;

// The link's one event sink: every subscriber sees every event, in the order
// they subscribed. Nobody subscribed: sending costs nothing.
class PassEvents {
 public:
  using Subscriber = std::function<void(const PassEvent&)>;
  void subscribe(Subscriber subscriber) { subscribers_.push_back(std::move(subscriber)); }
  // Subscribes `handle` to the events of one kind only, e.g.
  // on<PhaseEntered>([](const PhaseEntered& e) { ... }).
  template <class Event, class Handle>
  void on(Handle handle) {
    subscribe([handle = std::move(handle)](const PassEvent& event) {
      if (const auto* e = std::get_if<Event>(&event)) handle(*e);
    });
  }
  // For a subscriber that watches for a while only: hand the number back
  // to unsubscribe() (on the link's thread, outside any event).
  std::size_t subscribe_for_now(Subscriber subscriber) {
    subscribers_.push_back(std::move(subscriber));
    return subscribers_.size() - 1;
  }
  void unsubscribe(std::size_t which) {
    if (which < subscribers_.size()) subscribers_[which] = nullptr;
    while (!subscribers_.empty() && !subscribers_.back()) subscribers_.pop_back();
  }
  bool watched() const { return !subscribers_.empty(); }
  void send(const PassEvent& event) const {
    for (const auto& subscriber : subscribers_)
      if (subscriber) subscriber(event);
  }

 private:
  std::vector<Subscriber> subscribers_;
};

// Development mode: the console phase between passes (ProgramOptions). It
// runs on the link's thread and returns true when the developer or a change of the HEX file
// asks for a pass, false when the console ended without asking for one.
using ConsolePhase = std::function<bool(msg::Link& link, const Source& filename, const ProgramOptions& options)>;

}  // namespace commands
