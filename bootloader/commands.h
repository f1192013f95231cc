#pragma once
// The bootloader client above the link layer: the bootloader command set,
// entering the bootloader, the flashing sequence and the drivers' hooks.
// Every command assumes the bootloader is in programming mode and the port
// runs at the bootloader's speed; entering it is connect_bootloader's job.
//
// Threading: every operation works on the link it is given, on that link's
// thread (bootloader/link.h); operations on different links may run at once.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "bootloader/cmd.h"
#include "bootloader/drivers.h"
#include "bootloader/link.h"
#include "bootloader/outcome.h"
#include "protocol/bootloader.h"
#include "image/image.h"

namespace commands {

using msg::Link;
using Bytes = std::vector<std::uint8_t>;

// ---------------------------------------------------------------------------
// Command set

using protocol::OP_ERASE_FLASH;
using protocol::OP_READ_EEPROM;
using protocol::OP_READ_FLASH;
using protocol::OP_READ_FLASH_CRC;
using protocol::OP_READ_INFO;
using protocol::OP_RUN_APPLICATION;
using protocol::OP_WRITE_FLASH;

using protocol::FLASH_BLOCK;
using protocol::MAX_BLOCKS;
// Longest piece one erase request can name: length / 64 + 1 must stay a byte.
inline constexpr std::uint32_t MAX_ERASE_LENGTH = (MAX_BLOCKS - 1) * FLASH_BLOCK + FLASH_BLOCK - 1;  // 16319
// cmd_erase_flash cuts longer ranges into pieces of this size.
inline constexpr std::uint32_t ERASE_PIECE = 8192;

using protocol::VERSION_2_2;
using protocol::VERSION_3_1;
using protocol::VERSION_TEST;

using protocol::BootloaderInfo;

// The information record of a bootloader this program speaks; for any other
// version a failure with Reason::unsupported_bootloader, for no record or a
// malformed one a failure with Reason::entry.
Outcome<BootloaderInfo> cmd_read_bootloader_information(Link& link);

// Reads [address, last_address) in requests of max_chunk bytes (the whole span
// in one request when not given). Every request asks for a full chunk, so the
// result may reach beyond last_address. Empty for bad arguments; no result
// when a chunk fails all its attempts.
std::optional<Bytes> cmd_read_flash(Link& link, std::uint32_t address, std::uint32_t last_address,
                                    std::optional<std::uint32_t> max_chunk = std::nullopt);

// The whole reply body of the flash CRC request, CRC bytes included.
std::optional<Bytes> cmd_read_flash_crc(Link& link, std::uint32_t address, std::uint32_t last_address);

// Erases in pieces; a refused piece does not stop the next ones. Fails with
// the first refusal when any piece was refused.
Outcome<> cmd_erase_flash(Link& link, std::uint32_t address, std::uint32_t length);
Outcome<> _erase_blocks(Link& link, std::uint32_t address, std::uint32_t length);

// `data` must be whole 64-byte blocks. Fails with Reason::write at `address`.
Outcome<> cmd_write_flash(Link& link, std::uint32_t address, const Bytes& data);

// Prints the dump and, with a file name, writes it there too.
std::optional<Bytes> cmd_read_eeprom(Link& link, std::uint32_t address, std::uint32_t length,
                                     const std::optional<std::string>& filename = std::nullopt);

// Writes `text` to the file, replacing it; false when it could not be written.
bool write_text_file(const std::string& filename, const std::string& text);

// The dump text of the EEPROM read (16 bytes a line, erased bytes as "..").
std::string eeprom_dump_text(const Bytes& data, std::size_t length);

void cmd_run_application(Link& link);

// ---------------------------------------------------------------------------
// Entering the bootloader

// Each fails with Reason::entry when the bootloader did not answer.
Outcome<> _unlock_bootloader(Link& link, double timeout);
Outcome<> set_bootloader_mode(Link& link);
// connect_bootloader keeps the record of the entry in link.bootloader_info
// (none when no supported record came) and hands it back. Fails with
// Reason::unsupported_bootloader at once for a version this program does not
// speak, else with Reason::entry once the attempts are used up.
// `application_first`: the first attempt may begin by asking the running
// application to restart (set_bootloader_mode_application_first).
Outcome<BootloaderInfo> connect_bootloader(Link& link, int max_retries = 3, bool application_first = false);
// Development mode's entry when the application is known to run: asks it
// first to restart into the bootloader, and only when that does not bring
// the bootloader's answer goes on with the whole entry (set_bootloader_mode),
// so that a unit that was in its bootloader after all is still entered.
Outcome<> set_bootloader_mode_application_first(Link& link);

// ---------------------------------------------------------------------------
// Flashing

// A memory image with the address one past the highest application byte
// laid into it. For an image without gaps end - 0x600 equals appsize; when
// rows leave gaps the end reaches further, and the pass erases, writes and
// verifies up to it so that no byte of the image goes unchecked.
struct LaidImage {
  image::MemoryImage mem;
  std::uint32_t end = image::APP_START;
};

// Lays the application rows of `app` and finds where they end.
LaidImage lay_image(const image::ImageDict& app);

// The bytes of the application the pass accounts for: appsize, or the extent
// when rows leave gaps.
std::size_t flash_size(const LaidImage& laid);
// One past the last address erased and verified.
std::uint32_t last_erase_address(const LaidImage& laid);
// (address, chunk) pairs from 0x600 upward in steps of BL_WRITE_SIZE.
std::vector<std::pair<std::uint32_t, Bytes>> write_list(const LaidImage& laid);

// Fails with Reason::wrong_hardware when the image is for another model or
// revision than the unit of link.bootloader_info, Reason::entry without one.
Outcome<> validate_before_flash(Link& link, const image::MemoryImage& mem);
// Fails with Reason::file when the file cannot be read, or as
// validate_before_flash when the image does not fit the unit. A malformed
// file raises intelhex::HexError.
// `held`: the file's content taken once, read in place of the file when it
// is of that file.
Outcome<LaidImage> parse_intelhex(Link& link, const std::string& filename, const msg::FileSnapshot* held = nullptr);

// `verified`, when given: set to what the flash holds when the pass ends
// verified, emptied otherwise. `held` as for parse_intelhex.
PassResult _flash_program(Link& link, const Source& filename, std::optional<KnownFlash>* verified = nullptr,
                          const msg::FileSnapshot* held = nullptr);

// The fast pass after the entry: reads the span the image covers back,
// and when any write chunk differs erases the chunk at 0x600 first, then
// erases and writes each differing chunk from the top down, writes the
// chunk at 0x600 last and reads every written chunk back. The flash thus
// holds either a complete image or an erased entry row at every moment.
enum class FastResult {
  done,       // the flash holds the image, verified
  fall_back,  // something differs or was refused: a whole pass must follow
  failed,     // the image does not fit, or the unit is gone: nothing more to try
};
struct FastOutcome {
  FastResult result = FastResult::done;
  std::optional<Failure> failure;  // why, unless done
};
//
// With `known` (what a verified pass left on this unit: same information
// record, same converter) the compare reads no chunk the two images hold
// alike: it asks the unit for the CRC-16 of each run of such chunks and
// takes a reply that equals the image's CRC (two bytes, low byte first,
// in a valid frame) as confirmation. Any other reply, or none, has that
// run read back and compared as without `known`; a unit that leaves the
// request unanswered or refuses it is asked no more. Chunks the two images
// hold differently are rewritten without being read. link.pass.compare
// tells how the unwritten chunks were checked. `verified` and `held` as for
// _flash_program.
FastOutcome _fast_flash_program(Link& link, const Source& filename, const KnownFlash* known = nullptr,
                                std::optional<KnownFlash>* verified = nullptr, const msg::FileSnapshot* held = nullptr);

// `fast`: try the fast pass first; one whole pass follows when it does not
// end in a verified unit, and decides the result. `known`, when given: what
// the unit's flash is known to hold, for the fast pass; replaced by what the
// pass verified, or emptied when it did not end verified. `development`,
// when given: the file's content taken for the pass is programmed, and the
// first entry begins by asking the application to restart when the console
// saw it run (which it then forgets).
PassResult flash_program(Link& link, const Source& filename, bool fast = false,
                         std::optional<KnownFlash>* known = nullptr, DevelopmentState* development = nullptr);

// ---------------------------------------------------------------------------
// Hooks for the drivers' callers

// Sends PhaseEntered to the link's events, when someone watches.
void report_phase(Link& link, Phase phase);
// The serial port the link runs over (/dev/ttyUSB0, COM5); none on the
// USB converter.
std::optional<std::string> serial_port_of(const Link& link);
// The stage's words for people: phase_name, except that a link over a
// serial port says "serial port /dev/ttyUSB0 opened" where the converter
// would be claimed.
std::string phase_text(const Link& link, Phase phase);
// "the converter was disconnected", or "the serial port /dev/ttyUSB0 was
// disconnected" where the link runs over one.
std::string disconnected_text(const Link& link);
// Sends Progress to the link's events, when someone watches.
void report_progress(Link& link, std::size_t done, std::size_t total);
// Why a step that failed with `step` failed: a stop or a lost link when one
// came (they are why everything after them fails), else the step's own.
Failure first_cause(const Link& link, Failure step);

}  // namespace commands
