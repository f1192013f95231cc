#pragma once
// What a link tells whoever watches a pass: the stages, the progress of the
// bytes, what the pass did to the flash, and development mode's console
// phase between passes. The link carries these hooks; the drivers call them.
//
// Threading: every hook runs on the thread that runs the pass on its link,
// never on another; a hook that hands something to another thread (a
// window's) does so through a queue of its own.

#include <cstddef>
#include <functional>
#include <string>
#include <variant>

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
// Called on the link's thread at the start of each stage.
using PhaseHook = std::function<void(Phase)>;
// Development mode: called on the link's thread when a pass has ended, with
// how it ended.
using PassEndHook = std::function<void(const PassResult& result)>;
// Called on the link's thread as the erase, the write and the read-back go
// on: `done` of `total` bytes of the stage last given to the PhaseHook. Once
// per erase piece, written chunk and read-back request, so a watcher costs
// the pass next to nothing.
using ProgressHook = std::function<void(std::size_t done, std::size_t total)>;

// Development mode: the console phase between passes. It runs on the link's
// thread and returns true when the developer or a change of the HEX file
// asks for a pass, false when the console ended without asking for one.
using ConsolePhase = std::function<bool(msg::Link& link, const Source& filename, const ProgramOptions& options)>;

}  // namespace commands
