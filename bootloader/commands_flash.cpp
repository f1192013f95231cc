// The flashing sequence: test the image against the unit, erase the
// application area, write it from the top down, read it back and compare.

#include <fmt/format.h>

#include <algorithm>

#include "bootloader/commands.h"
#include "bootloader/msg.h"
#include "image/intelhex.h"

namespace commands {
namespace {

constexpr std::uint32_t APP_START = image::APP_START;
constexpr std::uint32_t MEMORY_END = image::MEMORY_SIZE;
// The erase and the verify reach this far beyond the application's last byte.
constexpr std::uint32_t ERASE_MARGIN = 128;
constexpr double PAUSE_BEFORE_RUN = 1.0;
constexpr double READ_BACK_TIMEOUT = 5.0;
// The read-back halves its requests after each failed reply, down to this.
constexpr std::uint32_t MIN_READ_BACK_CHUNK = 1024;
// Failed replies in a row at the smallest request before the read-back gives up.
constexpr int READ_BACK_ATTEMPTS = 10;
// After a failed reply the line must be this long without a byte before the
// next request: longer than any pause inside one reply.
constexpr double READ_BACK_QUIET = 0.2;

// Pairs of an image id and a unit id that may differ: the image is made for
// a model the unit's hardware also runs.
bool compatible(const Link& link, int image_id, int unit_id) {
  if (image_id == 51 && unit_id == 57) {
    link.trace.line("Programming a 7057 device with the standard 7051 program.");
    return true;
  }
  return (image_id == 43 || image_id == 44) && (unit_id == 21 || unit_id == 22);
}

bool verify(Link& link, const LaidImage& laid, std::uint32_t last, const Bytes& readback) {
  const std::uint32_t compare_end = std::min(last, MEMORY_END);
  const std::size_t available = std::min<std::size_t>(readback.size(), compare_end > APP_START ? compare_end - APP_START : 0);
  for (std::size_t k = 0; k < available; ++k) {
    const std::uint32_t addr = APP_START + static_cast<std::uint32_t>(k);
    const std::uint8_t expected = laid.mem.memory[addr];
    if (expected != readback[k]) {
      link.trace.print("***** Verify fail: addr=0x{:04x} 0x{:02x}!=0x{:02x} *****", addr, expected, readback[k]);
      return fail(link, fmt::format("verify failed at 0x{:04x}", addr));
    }
  }
  const std::size_t span = last - APP_START;
  if (readback.size() < span) {
    link.trace.print("***** Verify fail: read back {} of {} bytes *****", readback.size(), span);
    return fail(link, fmt::format("read back {} of {} bytes", readback.size(), span));
  }
  return true;
}

// Reads [first, last) back in requests of `chunk` bytes. A long reply over a
// noisy line seldom arrives whole, so each failed reply (no reply, a CRC
// error, or a reply of the wrong length) halves the requests
// for the rest of the read-back, down to MIN_READ_BACK_CHUNK; every request
// asks for a full chunk, as cmd_read_flash does.
std::optional<Bytes> read_back(Link& link, std::uint32_t first, std::uint32_t last, std::uint32_t chunk) {
  Bytes result;
  int failures = 0;
  for (std::uint32_t address = first; address < last;) {
    if (msg::gone(link)) return std::nullopt;
    link.trace.print_on("cmd_read_flash: 0x{:06x} 0x{:04x} timeout={:.1f} s", address, chunk, READ_BACK_TIMEOUT);
    const auto reply = msg::send(link, protocol::read_flash_request(address, static_cast<std::uint16_t>(chunk)),
                                 READ_BACK_TIMEOUT);
    // A reply of another length is no answer to this request: a confirmation
    // that came late from a slow write, or a reply cut short.
    bool answered = reply.has_value();
    if (answered && reply->size() != chunk) {
      link.trace.print("read back: a reply of {} bytes for a request of {}", reply->size(), chunk);
      answered = false;
    }
    if (!answered) {
      msg::discard_until_quiet(link, READ_BACK_QUIET, READ_BACK_TIMEOUT);
      if (chunk > MIN_READ_BACK_CHUNK) {
        chunk = std::max(chunk / 2, MIN_READ_BACK_CHUNK);
        link.trace.print("read back: smaller requests from here on: {} bytes", chunk);
      } else if (++failures >= READ_BACK_ATTEMPTS) {
        fail(link, fmt::format("read-back failed at 0x{:04x}", address));
        return std::nullopt;
      }
      continue;
    }
    failures = 0;
    result.insert(result.end(), reply->begin(), reply->end());
    address += chunk;
    report_progress(link, std::min<std::size_t>(result.size(), last - first), last - first);
  }
  return result;
}

}  // namespace

LaidImage lay_image(const image::ImageDict& app) {
  LaidImage laid;
  laid.mem = image::convert_dict_to_memory(app);
  for (const auto& [address, row] : app.entries()) {
    if (address > image::APP_END) continue;
    // A row that starts in the bootloader counts with the part that reaches
    // into the application area, as the memory image takes that part.
    const std::uint64_t row_end = std::min<std::uint64_t>(std::uint64_t{address} + row.size(), MEMORY_END);
    if (address < APP_START && row_end <= APP_START) continue;
    laid.end = std::max(laid.end, static_cast<std::uint32_t>(row_end));
  }
  return laid;
}

std::size_t flash_size(const LaidImage& laid) {
  return std::max<std::size_t>(laid.mem.appsize, laid.end - APP_START);
}

std::uint32_t last_erase_address(const LaidImage& laid) {
  return static_cast<std::uint32_t>(APP_START + flash_size(laid) + ERASE_MARGIN);
}

std::vector<std::pair<std::uint32_t, Bytes>> write_list(const LaidImage& laid) {
  std::vector<std::pair<std::uint32_t, Bytes>> chunks;
  const std::size_t limit = APP_START + flash_size(laid) + BL_WRITE_SIZE;
  const auto& memory = laid.mem.memory;
  for (std::size_t address = APP_START; address <= limit; address += BL_WRITE_SIZE) {
    const std::size_t from = std::min(address, memory.size());
    const std::size_t to = std::min(address + BL_WRITE_SIZE, memory.size());
    chunks.emplace_back(static_cast<std::uint32_t>(address), Bytes(memory.begin() + from, memory.begin() + to));
  }
  return chunks;
}

bool validate_before_flash(Link& link, const image::MemoryImage& mem) {
  const auto& out = link.trace;
  const auto& info = link.bootloader_info;
  if (!info || info->error) {
    out.line("validate_before_flash: Error! No bootloader information.");
    return fail(link, "no bootloader information");
  }
  const int unit_id = info->hardwareid;
  const int image_id = mem.memory[image::IDENTITY_ADDRESS];
  const int image_rev = mem.memory[image::IDENTITY_ADDRESS + 1];
  out.print("Hardware id: {}/{}", unit_id, image_id);
  if (image_id != unit_id && !compatible(link, image_id, unit_id)) {
    out.print("Error: Wrong hardware! ({}!={})", image_id, unit_id);
    return fail(link, fmt::format("wrong hardware: the image is for model {}, the unit is model {}",
                                  image::model_number(image_id), image::model_number(unit_id)));
  }
  if (image_rev != info->revisionid) {
    out.line("Error: Wrong revision!");
    return fail(link, fmt::format("wrong revision: the image is for revision {}, the unit is revision {}", image_rev,
                                  info->revisionid));
  }
  out.print("Fileinfo: hardwareID={} revision={}\n", image::model_number(image_id), image_rev);
  return true;
}

std::optional<LaidImage> parse_intelhex(Link& link, const std::string& filename) {
  auto app = intelhex::read_intelhex(filename, APP_START, image::APP_END);
  if (!app) {
    link.trace.print("Error: Could not read {}!", filename);
    fail(link, fmt::format("could not read {}", filename));
    return std::nullopt;
  }
  LaidImage laid = lay_image(*app);
  if (!validate_before_flash(link, laid.mem)) return std::nullopt;
  return laid;
}

bool _flash_program(Link& link, const Source& filename, cmd::Queue* queue) {
  const auto& out = link.trace;
  auto& clock = *link.clock;
  std::optional<LaidImage> laid;
  if (const auto* name = std::get_if<std::string>(&filename)) {
    out.print("Programming: {}", *name);
    laid = parse_intelhex(link, *name);
    if (!laid) return false;
  } else {
    out.line("Programming from prog");
    laid = lay_image(std::get<image::ImageDict>(filename));
    if (!validate_before_flash(link, laid->mem)) {
      if (queue) queue->put(std::string(cmd::WRONG_HARDWARE));
      return false;
    }
  }

  const auto chunks = write_list(*laid);
  const double started = clock.now();
  const std::uint32_t last = last_erase_address(*laid);
  out.print("Erase app : 0x0600->0x{:04x}", last);

  // Whether the erase took is left to the verify: bytes it left wrong do not
  // read back as written.
  report_phase(link, Phase::erasing);
  cmd_erase_flash(link, APP_START, last - APP_START);
  out.line();

  // Top down, so the chunk at 0x600 with the entry jump and the identity bytes
  // goes last: a pass cut short leaves a unit that stays in its bootloader.
  report_phase(link, Phase::writing);
  std::size_t total = 0, written = 0;
  for (const auto& chunk : chunks) total += chunk.second.size();
  for (auto it = chunks.rbegin(); it != chunks.rend(); ++it) {
    if (!cmd_write_flash(link, it->first, it->second))
      return fail(link, fmt::format("writing at 0x{:04x} failed", it->first));
    written += it->second.size();
    report_progress(link, written, total);
  }
  out.line(fmt::format("\nThe write process: {:.2f} s\n", clock.now() - started));

  report_phase(link, Phase::verifying);
  // The port knows the longest reply its path carries in one piece; a read
  // request cannot ask for more than its two-byte count.
  const auto chunk = static_cast<std::uint32_t>(
      std::clamp<std::size_t>(link.comport->max_read_chunk(), 1, protocol::MAX_BYTE_COUNT));
  auto readback = read_back(link, APP_START, last, chunk);
  if (!readback) return false;
  return verify(link, *laid, last, *readback);
}

bool flash_program(Link& link, const Source& filename, cmd::Queue* queue) {
  auto& clock = *link.clock;
  const double started = clock.now();
  report_phase(link, Phase::entering_bootloader);
  if (!connect_bootloader(link, 1)) {
    const auto& info = link.bootloader_info;
    if (info && info->error) return fail(link, "the bootloader's version is not supported");
    return fail(link, "the bootloader could not be entered");
  }
  if (!_flash_program(link, filename, queue)) return false;
  link.trace.print("Total programming time: {:.2f} s", clock.now() - started);
  report_phase(link, Phase::starting);
  clock.sleep(PAUSE_BEFORE_RUN);
  cmd_run_application(link);
  return true;
}

}  // namespace commands
