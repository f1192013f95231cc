// The flashing sequence: test the image against the unit, erase the
// application area, write it from the top down, read it back and compare.

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "bootloader/commands.h"
#include "bootloader/msg.h"
#include "image/intelhex.h"
#include "protocol/crc16.h"
#include "util/trace.h"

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
// How a read-back that found the unit gone from the pass names its failure.
constexpr std::string_view RESTARTED = "the unit stopped answering the read-back at";
// Requests in a row without a byte of reply before the read-back gives up:
// the unit has left the pass (it reset into a silent bootloader, say).
constexpr int READ_BACK_SILENCES = 2;
// The flash CRC request's time limit, as the command's.
constexpr double CRC_TIMEOUT = 3.0;

// Pairs of an image id and a unit id that may differ: the image is made for
// a model the unit's hardware also runs.
bool compatible(const Link& link, int image_id, int unit_id) {
  if (image_id == 51 && unit_id == 57) {
    link.trace.line("Programming a 7057 device with the standard 7051 program.");
    return true;
  }
  return (image_id == 43 || image_id == 44) && (unit_id == 21 || unit_id == 22);
}

// Compares [first, last) with the read-back of it that starts at `first`:
// the one step that finds a unit verified.
Outcome<> verify(Link& link, const LaidImage& laid, std::uint32_t first, std::uint32_t last, const Bytes& readback) {
  const std::uint32_t compare_end = std::min(last, MEMORY_END);
  const std::size_t available = std::min<std::size_t>(readback.size(), compare_end > first ? compare_end - first : 0);
  for (std::size_t k = 0; k < available; ++k) {
    const std::uint32_t addr = first + static_cast<std::uint32_t>(k);
    const std::uint8_t expected = laid.mem.memory[addr];
    if (expected != readback[k]) {
      link.trace.print("***** Verify fail: addr=0x{:04x} 0x{:02x}!=0x{:02x} *****", addr, expected, readback[k]);
      return Failure{Reason::verify, fmt::format("verify failed at 0x{:04x}", addr), addr};
    }
  }
  const std::size_t span = last - first;
  if (readback.size() < span) {
    link.trace.print("***** Verify fail: read back {} of {} bytes *****", readback.size(), span);
    return Failure{Reason::read_back, fmt::format("read back {} of {} bytes", readback.size(), span)};
  }
  return done();
}

// How far the requests of a read-back may reach.
enum class Reach {
  full_chunks,  // every request asks for a full chunk, as cmd_read_flash does
  span,         // the last request asks only for what is left of the span
};

// Reads [first, last) back in requests of `chunk` bytes. A long reply over a
// noisy line seldom arrives whole, so each failed reply (cut off, a CRC
// error, or a reply of the wrong length) halves the requests for the rest
// of the read-back, down to MIN_READ_BACK_CHUNK. A unit that no longer
// answers this pass (msg::Departure) ends it at once. No request reaches
// past the end of flash.
Outcome<Bytes> read_back(Link& link, std::uint32_t first, std::uint32_t last, std::uint32_t chunk,
                               Reach reach = Reach::full_chunks, bool shown = true) {
  Bytes result;
  int failures = 0;
  msg::Departure departure(READ_BACK_SILENCES);
  const std::uint32_t limit = reach == Reach::span ? std::min(last, MEMORY_END) : MEMORY_END;
  for (std::uint32_t address = first; address < last && address < MEMORY_END;) {
    if (msg::gone(link)) return first_cause(link, {Reason::read_back});
    const std::uint32_t count = std::min(chunk, limit - address);
    link.trace.print_on("cmd_read_flash: 0x{:06x} 0x{:04x} timeout={:.1f} s", address, count, READ_BACK_TIMEOUT);
    const auto reply = msg::exchange(link, protocol::read_flash_request(address, static_cast<std::uint16_t>(count)),
                                     READ_BACK_TIMEOUT);
    // A reply of another length is no answer to this request: a confirmation
    // that came late from a slow write, or a reply cut short.
    bool answered = reply.payload.has_value();
    if (answered && reply.payload->size() != count) {
      link.trace.print("read back: a reply of {} bytes for a request of {}", reply.payload->size(), count);
      answered = false;
    }
    if (!answered) {
      if (departure.left(link, reply, msg::UNASKED_TALK))
        return Failure{Reason::read_back, fmt::format("{} 0x{:04x}", RESTARTED, address), address};
      if (count > MIN_READ_BACK_CHUNK) {
        chunk = std::max(count / 2, MIN_READ_BACK_CHUNK);
        link.trace.print("read back: smaller requests from here on: {} bytes", chunk);
      } else if (++failures >= READ_BACK_ATTEMPTS) {
        return Failure{Reason::read_back, fmt::format("read-back failed at 0x{:04x}", address), address};
      }
      continue;
    }
    failures = 0;
    departure = msg::Departure(READ_BACK_SILENCES);
    result.insert(result.end(), reply.payload->begin(), reply.payload->end());
    address += count;
    if (shown) report_progress(link, std::min<std::size_t>(result.size(), last - first), last - first);
  }
  return result;
}

// The end of the span the erase and the verify cover: last_erase_address,
// but never past the end of a 64 KB flash.
std::uint32_t span_end(const LaidImage& laid) { return std::min(last_erase_address(laid), MEMORY_END); }

// The write list without the chunks that hold no byte: those past the end of
// flash, which a write request of no blocks would name.
std::vector<std::pair<std::uint32_t, Bytes>> chunks_to_write(const LaidImage& laid) {
  auto chunks = write_list(laid);
  std::erase_if(chunks, [](const auto& chunk) { return chunk.second.empty(); });
  return chunks;
}

// The longest reply the port's path carries in one piece; a read request
// cannot ask for more than its two-byte count.
std::uint32_t read_chunk(const Link& link) {
  return static_cast<std::uint32_t>(std::clamp<std::size_t>(link.comport->max_read_chunk(), 1, protocol::MAX_BYTE_COUNT));
}

// The image to write, laid and tested against the unit; a failure when the
// file cannot be read or the image does not fit.
Outcome<LaidImage> prepare_image(Link& link, const Source& filename, const msg::FileSnapshot* held) {
  if (const auto* name = std::get_if<std::string>(&filename)) {
    link.trace.print("Programming: {}", *name);
    return parse_intelhex(link, *name, held);
  }
  link.trace.line("Programming from prog");
  LaidImage laid = lay_image(std::get<image::ImageDict>(filename));
  if (auto valid = validate_before_flash(link, laid.mem); !valid) return valid.failure();
  return laid;
}

// The part of the chunk at `address` the pass accounts for: the verify span
// ends at `last`.
std::uint32_t chunk_end(std::uint32_t address, std::uint32_t last) {
  return std::min(address + static_cast<std::uint32_t>(BL_WRITE_SIZE), last);
}

// Erases the blocks of one chunk. A request that names the chunk's last byte
// erases exactly its blocks; the top chunk of a span that ends inside flash
// is erased as far as the whole-image erase reaches, and no further.
Outcome<> erase_chunk(Link& link, std::uint32_t address, std::uint32_t last) {
  const std::uint32_t end = chunk_end(address, last);
  const bool whole = end == address + static_cast<std::uint32_t>(BL_WRITE_SIZE) || end == MEMORY_END;
  return _erase_blocks(link, address, whole ? end - address - 1 : end - address);
}

// Why the fast pass ends without a verified unit: a full pass follows,
// unless the unit is gone or a stop was asked for.
FastOutcome give_up(Link& link, const Failure& failure) {
  if (msg::gone(link)) return {FastResult::failed, first_cause(link, failure)};
  return {FastResult::fall_back, failure};
}

// Erases the entry chunk's blocks and reads them back: ok only when every
// byte of the chunk's part of the span is erased.
Outcome<> erase_entry(Link& link, std::uint32_t last) {
  if (auto erased = erase_chunk(link, APP_START, last); !erased) return erased;
  const std::uint32_t end = chunk_end(APP_START, last);
  const auto readback = read_back(link, APP_START, end, read_chunk(link), Reach::span, false);
  if (!readback) return readback.failure();
  const auto left = std::find_if(readback->begin(), readback->end(), [](std::uint8_t b) { return b != 0xFF; });
  if (readback->size() >= end - APP_START && left == readback->end()) return done();
  if (left != readback->end()) {
    const auto addr = static_cast<std::uint32_t>(APP_START + (left - readback->begin()));
    link.trace.print("cmd_erase_flash: Error! 0x{:04x} reads 0x{:02x} after the erase", addr, *left);
  }
  return Failure{Reason::erase, "erasing at 0x0600 failed", APP_START};
}

// After the entry chunk was written and did not read back as written (or its
// write failed part way): erased again, so that the bootloader keeps control
// instead of starting an image that did not verify. Returns `why`, the
// failure that ended the pass.
Failure entry_failed(Link& link, std::uint32_t last, const Failure& why) {
  // A unit that has restarted is out of programming mode: nothing reaches it.
  if (!msg::gone(link) && !why.detail.starts_with(RESTARTED)) {
    link.trace.line("The entry chunk did not read back as written: erasing it again.");
    (void)erase_chunk(link, APP_START, last);
  }
  return why;
}

// How the unit answered the request for the CRC of a span.
enum class CrcAnswer {
  confirmed,   // the image's CRC-16 of the span, low byte first, in a valid frame
  differs,     // another two-byte value, or a frame that did not check out
  unanswered,  // no reply, or a reply that is no CRC (a refusal): the unit does not know the request
  left,        // the unit announced itself or talks on its own: it is no longer in this pass
};

// Asks the unit for the CRC-16 of [first, end) and compares it with the
// image's. The reply can only confirm: whatever else comes, the caller
// reads the span back.
CrcAnswer ask_crc(Link& link, const LaidImage& laid, std::uint32_t first, std::uint32_t end) {
  const auto value = crc16::crc16({laid.mem.memory.data() + first, end - first});
  const Bytes expected(value.begin(), value.end());
  link.trace.print_on("cmd_read_crc: 0x{:06x} 0x{:04x}", first, end - first);
  const auto reply = msg::exchange(
      link, protocol::read_flash_crc_request(first, static_cast<std::uint16_t>(end - first)), CRC_TIMEOUT);
  if (reply.payload) {
    if (*reply.payload == expected) return CrcAnswer::confirmed;
    link.trace.print("compare: the unit's CRC of 0x{:04x}-0x{:04x} is {}, the image's {}: reading it back", first,
                     end - 1, trace::byte_list(*reply.payload), trace::byte_list(expected));
    return reply.payload->size() == expected.size() ? CrcAnswer::differs : CrcAnswer::unanswered;
  }
  const msg::Unasked heard = msg::unasked(link, reply, msg::UNASKED_TALK);
  if (msg::gone(link) || heard == msg::Unasked::announced || heard == msg::Unasked::talking) {
    link.trace.print("compare: the unit left the CRC request for 0x{:04x} unanswered and spoke on its own", first);
    return CrcAnswer::left;
  }
  link.trace.print("compare: no CRC of 0x{:04x}-0x{:04x} from the unit: reading it back", first, end - 1);
  return reply.began ? CrcAnswer::differs : CrcAnswer::unanswered;
}

// What the flash holds once a pass has verified `laid` up to `last`.
KnownFlash known_after(const Link& link, const LaidImage& laid, std::uint32_t last, bool crc_answered) {
  KnownFlash known;
  known.memory = laid.mem.memory;
  known.last = last;
  if (link.bootloader_info) known.unit = *link.bootloader_info;
  known.converter = link.converter_serial();
  known.crc_answered = crc_answered;
  return known;
}

// Whether `known` describes the unit the pass has just entered: the same
// information record, through the same converter.
bool same_unit(const Link& link, const KnownFlash& known) {
  return link.bootloader_info && known.unit == *link.bootloader_info &&
         known.converter == link.converter_serial() && known.memory.size() >= MEMORY_END;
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

Outcome<> validate_before_flash(Link& link, const image::MemoryImage& mem) {
  const auto& out = link.trace;
  const auto& info = link.bootloader_info;
  if (!info) {
    out.line("validate_before_flash: Error! No bootloader information.");
    return Failure{Reason::entry, "no bootloader information"};
  }
  const int unit_id = info->hardwareid;
  const int image_id = mem.memory[image::IDENTITY_ADDRESS];
  const int image_rev = mem.memory[image::IDENTITY_ADDRESS + 1];
  out.print("Hardware id: {}/{}", unit_id, image_id);
  if (image_id != unit_id && !compatible(link, image_id, unit_id)) {
    out.print("Error: Wrong hardware! ({}!={})", image_id, unit_id);
    return Failure{Reason::wrong_hardware, fmt::format("wrong hardware: the image is for model {}, the unit is model {}",
                                                       image::model_number(image_id), image::model_number(unit_id))};
  }
  if (image_rev != info->revisionid) {
    out.line("Error: Wrong revision!");
    return Failure{Reason::wrong_hardware, fmt::format("wrong revision: the image is for revision {}, the unit is revision {}",
                                                       image_rev, info->revisionid)};
  }
  out.print("Fileinfo: hardwareID={} revision={}\n", image::model_number(image_id), image_rev);
  return done();
}

Outcome<LaidImage> parse_intelhex(Link& link, const std::string& filename, const msg::FileSnapshot* held) {
  // Development mode programs the content it read once for the pass.
  auto app = held && held->path == filename ? held->read(APP_START, image::APP_END)
                                            : intelhex::read_intelhex(filename, APP_START, image::APP_END);
  if (!app) {
    link.trace.print("Error: Could not read {}!", filename);
    return Failure{Reason::file, fmt::format("could not read {}", filename)};
  }
  LaidImage laid = lay_image(*app);
  if (auto valid = validate_before_flash(link, laid.mem); !valid) return valid.failure();
  return laid;
}

PassResult _flash_program(Link& link, const Source& filename, std::optional<KnownFlash>* verified,
                          const msg::FileSnapshot* held) {
  if (verified) verified->reset();
  const auto& out = link.trace;
  auto& clock = *link.clock;
  const Outcome<LaidImage> laid = prepare_image(link, filename, held);
  if (!laid) return first_cause(link, laid.failure());

  const auto chunks = chunks_to_write(*laid);
  link.pass.chunks = link.pass.planned = chunks.size();
  const double started = clock.now();
  const std::uint32_t last = span_end(*laid);
  const std::uint32_t above = APP_START + static_cast<std::uint32_t>(BL_WRITE_SIZE);
  out.print("Erase app : 0x0600->0x{:04x}", last);

  // The entry chunk is erased first and must read back erased before
  // anything else is touched: a unit that refuses that erase, or says it
  // erased and did not, keeps its old image whole. From then on the
  // bootloader keeps control after any reset until the entry is written.
  report_phase(link, Phase::erasing);
  if (auto erased = erase_entry(link, last); !erased) return first_cause(link, erased.failure());
  // Then the rest of the span; a refusal there ends the pass too. A span
  // that reaches the end of flash names its last byte, so that no block past
  // the end is asked for.
  if (last >= above)
    if (auto erased = cmd_erase_flash(link, above, last - above - (last == MEMORY_END ? 1 : 0)); !erased)
      return first_cause(link, erased.failure());
  out.line();

  // Top down, so the chunk at 0x600 with the entry jump and the identity bytes
  // goes last, and only once everything above it reads back as written.
  report_phase(link, Phase::writing);
  std::size_t total = 0, written = 0;
  for (const auto& chunk : chunks)
    if (chunk.first != APP_START) total += chunk.second.size();
  for (auto it = chunks.rbegin(); it != chunks.rend(); ++it) {
    if (it->first == APP_START) continue;
    if (auto wrote = cmd_write_flash(link, it->first, it->second); !wrote) return first_cause(link, wrote.failure());
    ++link.pass.chunks_written;
    written += it->second.size();
    report_progress(link, written, total);
  }
  out.line(fmt::format("\nThe write process: {:.2f} s\n", clock.now() - started));

  report_phase(link, Phase::verifying);
  if (last > above) {
    const auto readback = read_back(link, above, last, read_chunk(link), Reach::span);
    if (!readback) return first_cause(link, readback.failure());
    if (auto same = verify(link, *laid, above, last, *readback); !same) return same.failure();
  }
  // The chunks above read back as written: now the entry chunk.
  const std::uint32_t entry_end = chunk_end(APP_START, last);
  if (auto wrote = cmd_write_flash(link, APP_START, chunks.front().second); !wrote)
    return first_cause(link, entry_failed(link, last, wrote.failure()));
  ++link.pass.chunks_written;
  // Shown when it is all there is to read back.
  const auto entry = read_back(link, APP_START, entry_end, read_chunk(link), Reach::span, last <= above);
  if (!entry) return first_cause(link, entry_failed(link, last, entry.failure()));
  if (auto same = verify(link, *laid, APP_START, entry_end, *entry); !same)
    return entry_failed(link, last, same.failure());
  if (verified) *verified = known_after(link, *laid, last, true);
  return PassResult::verified();
}

FastOutcome _fast_flash_program(Link& link, const Source& filename, const KnownFlash* known,
                                std::optional<KnownFlash>* verified, const msg::FileSnapshot* held) {
  if (verified) verified->reset();
  const auto& out = link.trace;
  const Outcome<LaidImage> laid = prepare_image(link, filename, held);
  if (!laid) return {FastResult::failed, first_cause(link, laid.failure())};

  const auto chunks = chunks_to_write(*laid);
  const std::uint32_t last = span_end(*laid);
  // The chunks that hold the span; those wholly above it hold only erased
  // bytes, and the fast pass never writes them.
  link.pass.chunks = static_cast<std::size_t>(
      std::count_if(chunks.begin(), chunks.end(), [last](const auto& chunk) { return chunk.first < last; }));
  report_phase(link, Phase::comparing);
  out.print("Compare app : 0x0600->0x{:04x}", last);

  // What the flash is known to hold tells, for each chunk of the span that
  // lies within what was verified, whether the image holds it alike.
  enum class Known { no, same, differs };
  std::vector<Known> known_as(chunks.size(), Known::no);
  const bool by_known = known && same_unit(link, *known);
  if (known && !by_known) out.line("compare: not the unit the last verified pass left; reading its flash back");
  for (std::size_t i = 0; by_known && i < chunks.size(); ++i) {
    const std::uint32_t address = chunks[i].first, end = chunk_end(address, last);
    if (address >= last || end > known->last) continue;
    const auto* mine = laid->mem.memory.data();
    known_as[i] = std::equal(mine + address, mine + end, known->memory.data() + address) ? Known::same : Known::differs;
  }

  // Each run of neighbouring chunks the image holds alike is confirmed by
  // the unit's CRC of it, or read back like the chunks nothing is known of.
  // Whatever the CRC reply, it only ever spares a read: it never decides
  // that a chunk is to be left alone on its own.
  bool ask = by_known && known->crc_answered;
  bool crc_answered = !by_known || known->crc_answered;
  bool by_crc = false, by_read = false;
  std::vector<bool> to_read(chunks.size(), false);
  for (std::size_t i = 0; i < chunks.size() && chunks[i].first < last;) {
    std::size_t j = i + 1;
    if (known_as[i] == Known::same)
      while (j < chunks.size() && chunks[j].first < last && known_as[j] == Known::same) ++j;
    if (known_as[i] == Known::no) to_read[i] = true;
    if (known_as[i] == Known::same) {
      const std::uint32_t first = chunks[i].first, end = chunk_end(chunks[j - 1].first, last);
      const CrcAnswer answer = ask ? ask_crc(link, *laid, first, end) : CrcAnswer::unanswered;
      if (answer == CrcAnswer::left)
        return give_up(link, {Reason::read_back, fmt::format("the unit stopped answering the compare at 0x{:04x}", first), first});
      if (answer == CrcAnswer::confirmed) {
        by_crc = true;
      } else {
        if (ask && answer == CrcAnswer::unanswered) {
          out.line("compare: the unit does not answer the CRC request; reading the rest back");
          ask = crc_answered = false;
        }
        std::fill(to_read.begin() + static_cast<std::ptrdiff_t>(i), to_read.begin() + static_cast<std::ptrdiff_t>(j), true);
      }
    }
    i = j;
  }

  // The chunks to read, neighbours as one run, compared with the image.
  std::vector<bool> differs(chunks.size(), false);
  for (std::size_t i = 0; i < chunks.size(); ++i) differs[i] = known_as[i] == Known::differs;
  for (std::size_t i = 0; i < chunks.size();) {
    if (!to_read[i]) {
      ++i;
      continue;
    }
    std::size_t j = i + 1;
    while (j < chunks.size() && to_read[j]) ++j;
    const std::uint32_t first = chunks[i].first, end = chunk_end(chunks[j - 1].first, last);
    const auto flash = read_back(link, first, end, read_chunk(link), Reach::span);
    if (!flash) return give_up(link, flash.failure());
    by_read = true;
    for (std::size_t k = i; k < j; ++k) {
      const std::uint32_t address = chunks[k].first;
      const auto* mine = laid->mem.memory.data() + address;
      const auto* theirs = flash->data() + (address - first);
      differs[k] = !std::equal(mine, mine + (chunk_end(address, last) - address), theirs);
    }
    i = j;
  }
  link.pass.compare = by_crc && !by_read ? Compare::crc : Compare::read;
  auto finished = [&] {
    if (verified) *verified = known_after(link, *laid, last, crc_answered);
    return FastOutcome{FastResult::done, std::nullopt};
  };

  // The chunks whose bytes in the span differ from the unit's, from the top
  // down; those that lie wholly above the span are not the image's.
  std::vector<std::size_t> changed;
  for (std::size_t i = chunks.size(); i-- > 0;)
    if (differs[i]) changed.push_back(i);
  if (changed.empty()) {
    const std::string what = fmt::format(
        "unit already holds {}",
        std::holds_alternative<std::string>(filename) ? std::get<std::string>(filename) : std::string("the image"));
    out.line(what);
    link.events.send(Notice{what});
    return finished();
  }

  // The entry chunk is erased first and written last, changed or not: until
  // it is written again the bootloader keeps control after any reset.
  if (changed.back() != 0) changed.push_back(0);
  link.pass.planned = changed.size();
  out.print("writing {} of {} chunks", changed.size(), link.pass.chunks);

  report_phase(link, Phase::erasing);
  if (auto erased = erase_entry(link, last); !erased) return give_up(link, erased.failure());
  report_progress(link, 1, 1);

  // Reads the chunks back, neighbours as one run, and compares them.
  auto verify_chunks = [&](const std::vector<std::size_t>& which, bool shown) -> Outcome<> {
    for (std::size_t k = which.size(); k-- > 0;) {
      const std::uint32_t first = chunks[which[k]].first;
      while (k > 0 && which[k - 1] == which[k] + 1) --k;
      const std::uint32_t end = chunk_end(chunks[which[k]].first, last);
      const auto readback = read_back(link, first, end, read_chunk(link), Reach::span, shown);
      if (!readback) return readback.failure();
      if (auto same = verify(link, *laid, first, end, *readback); !same) return same;
    }
    return done();
  };

  report_phase(link, Phase::writing);
  std::size_t total = 0, written = 0;
  for (std::size_t i : changed) total += chunks[i].second.size();
  auto write_chunk = [&](std::size_t i) {
    const auto& [address, data] = chunks[i];
    auto wrote = cmd_write_flash(link, address, data);
    if (!wrote) return wrote;
    ++link.pass.chunks_written;
    written += data.size();
    report_progress(link, written, total);
    return wrote;
  };
  const std::vector<std::size_t> above(changed.begin(), changed.end() - 1);
  for (std::size_t i : above) {
    const std::uint32_t address = chunks[i].first;
    if (auto erased = erase_chunk(link, address, last); !erased) return give_up(link, erased.failure());
    if (auto wrote = write_chunk(i); !wrote) return give_up(link, wrote.failure());
  }
  // The chunks above the entry must read back as written before the entry
  // row is: a unit that lies about them keeps its bootloader in control.
  // The chunks not written were read or confirmed by their CRC moments ago,
  // and nothing has been sent to them since.
  if (auto same = verify_chunks(above, false); !same) return give_up(link, same.failure());
  if (auto wrote = write_chunk(0); !wrote) return give_up(link, entry_failed(link, last, wrote.failure()));

  report_phase(link, Phase::verifying);
  if (auto same = verify_chunks({0}, true); !same) return give_up(link, entry_failed(link, last, same.failure()));
  return finished();
}

PassResult flash_program(Link& link, const Source& filename, bool fast, std::optional<KnownFlash>* known,
                         DevelopmentState* development) {
  auto& clock = *link.clock;
  const msg::FileSnapshot* held = development && development->hex_snapshot ? &*development->hex_snapshot : nullptr;
  // Forgotten from here on unless this pass ends verified.
  const std::optional<KnownFlash> was = known ? std::exchange(*known, std::nullopt) : std::nullopt;
  link.pass = {};
  link.pass.mode = fast ? PassMode::fast : PassMode::full;
  auto enter = [&link, development]() -> Outcome<> {
    report_phase(link, Phase::entering_bootloader);
    // Only the first entry of the pass trusts what the console saw.
    const bool running = development && std::exchange(development->application_running, false);
    const auto entered = connect_bootloader(link, 1, running);
    if (!entered) return first_cause(link, entered.failure());
    return done();
  };
  const double started = clock.now();
  if (auto entered = enter(); !entered) return entered.failure();
  std::optional<PassResult> result;
  if (fast) {
    const FastOutcome tried = _fast_flash_program(link, filename, was ? &*was : nullptr, known, held);
    switch (tried.result) {
      // The fast pass read every chunk it wrote back equal to the image.
      case FastResult::done: result = PassResult::verified(); break;
      case FastResult::failed: return *tried.failure;
      case FastResult::fall_back:
        // One whole pass decides the result; it enters the bootloader again,
        // as the unit may have reset on the way.
        link.trace.print("Fast reflash ended ({}): programming the whole image.",
                         first_cause(link, *tried.failure).text());
        link.pass.mode = PassMode::fast_then_full;
        if (auto entered = enter(); !entered) return entered.failure();
        break;
    }
  }
  if (!result) result = _flash_program(link, filename, known, held);
  if (!result->ok()) return *result;
  link.trace.print("Total programming time: {:.2f} s", clock.now() - started);
  report_phase(link, Phase::starting);
  // The pause lets a unit that has just been written settle; one whose flash
  // was left alone starts at once.
  if (link.pass.chunks_written > 0) clock.sleep(PAUSE_BEFORE_RUN);
  cmd_run_application(link);
  return *result;
}

const char* compare_name(Compare compare) { return compare == Compare::crc ? "crc" : "read"; }

const char* mode_name(PassMode mode) {
  switch (mode) {
    case PassMode::full: return "full";
    case PassMode::fast: return "fast";
    case PassMode::fast_then_full: return "fast then full";
  }
  return "?";
}

}  // namespace commands
