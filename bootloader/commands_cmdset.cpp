// The bootloader command set: one small builder per request, one exchange
// function (msg::send) below them, and a fixed number of attempts each.

#include <fmt/format.h>

#include <algorithm>
#include <fstream>

#include "bootloader/commands.h"
#include "bootloader/msg.h"
#include "util/trace.h"

namespace commands {
namespace {

constexpr double INFO_TIMEOUT = 3.0;
constexpr double READ_FLASH_TIMEOUT = 5.0;
constexpr int READ_FLASH_ATTEMPTS = 3;
constexpr double CRC_TIMEOUT = 3.0;
constexpr double ERASE_TIMEOUT = 3.0;
constexpr int ERASE_ATTEMPTS = 5;
constexpr double WRITE_TIMEOUT = 1.0;
constexpr int WRITE_ATTEMPTS = 10;
constexpr double WRITE_PAUSE = 0.2;
constexpr double EEPROM_TIMEOUT = 2.0;
constexpr double RUN_TIMEOUT = 3.0;

}  // namespace

Outcome<BootloaderInfo> cmd_read_bootloader_information(Link& link) {
  const Failure no_record{Reason::entry, "the bootloader could not be entered"};
  const auto& out = link.trace;
  out.print_on("\ncmd_read_bootloader_information");
  const double asked = link.clock->now();
  auto exchanged = msg::exchange(link, protocol::read_info_request(), INFO_TIMEOUT);
  auto& reply = exchanged.payload;
  // A unit whose last host was stopped in the middle of a pass may still
  // be finishing that pass's erase or write: its confirmation, a frame of
  // one byte, comes before the answer to this request.
  if (reply && reply->size() == 1 && ((*reply)[0] == OP_WRITE_FLASH || (*reply)[0] == OP_ERASE_FLASH)) {
    out.print("cmd_read_bootloader_information: a late reply to an earlier request (0x{:02x}) came first",
              (*reply)[0]);
    const double left = std::max(0.0, asked + INFO_TIMEOUT - link.clock->now());
    exchanged = msg::receive(link, left, true, exchanged.rest);
  }
  if (!reply) return no_record;
  auto parsed = protocol::parse_info(*reply);
  if (!parsed) return no_record;
  const BootloaderInfo& info = *parsed;

  out.print("\nBootinfo: version={}.{}", info.version >> 8, info.version & 0xFF);
  out.print("Bootinfo: hardwareID={} revision={}", image::model_number(info.hardwareid), info.revisionid);
  out.print("Bootinfo: deviceid=0x{:04x}/0x{:04x} appvector=0x{:04x}", info.deviceid, info.reserved1,
            info.bootbytes);

  if (info.version == VERSION_TEST) {
    // A bootloader built for bring-up: show the first flash bytes and start
    // the application, so a developer sees the unit respond end to end.
    out.line(" === Test seq ===");
    out.line("\n\n === Read flash 0, 10 ===");
    auto flash = cmd_read_flash(link, 0, 10);
    if (flash)
      out.line(trace::byte_list(*flash));
    else
      out.line(" === Read flash failed ===");
    out.line("\n\n === Start application ===");
    cmd_run_application(link);
  }

  if (info.version != VERSION_2_2 && info.version != VERSION_3_1) {
    out.line("Error! The version of the boot loader is not supported.");
    return Failure{Reason::unsupported_bootloader, "the bootloader's version is not supported"};
  }
  return info;
}

std::optional<Bytes> cmd_read_flash(Link& link, std::uint32_t address, std::uint32_t last_address,
                                    std::optional<std::uint32_t> max_chunk) {
  if (last_address < address) {
    link.trace.print("cmd_read_flash: bad args {}>{}", address, last_address);
    return Bytes{};
  }
  if (last_address == address) return Bytes{};
  const std::uint32_t chunk = max_chunk.value_or(last_address - address);
  // A chunk of 0 would never advance, and one beyond the two-byte count field
  // would ask the bootloader for fewer bytes than the result is meant to hold.
  if (chunk == 0 || chunk > protocol::MAX_BYTE_COUNT) {
    link.trace.print("cmd_read_flash: bad args chunk={}", chunk);
    return Bytes{};
  }

  Bytes result;
  for (std::uint64_t start = address; start < last_address; start += chunk) {
    const Bytes request = protocol::read_flash_request(static_cast<std::uint32_t>(start), static_cast<std::uint16_t>(chunk));

    std::optional<Bytes> reply;
    for (int attempt = 0; attempt < READ_FLASH_ATTEMPTS && !reply && !msg::gone(link); ++attempt) {
      link.trace.print_on("cmd_read_flash: 0x{:06x} 0x{:04x} timeout={:.1f} s", start, chunk, READ_FLASH_TIMEOUT);
      reply = msg::send(link, request, READ_FLASH_TIMEOUT);
    }
    if (!reply) return std::nullopt;
    result.insert(result.end(), reply->begin(), reply->end());
    report_progress(link, std::min<std::size_t>(result.size(), last_address - address), last_address - address);
  }
  return result;
}

std::optional<Bytes> cmd_read_flash_crc(Link& link, std::uint32_t address, std::uint32_t last_address) {
  if (last_address < address) return Bytes{};
  const std::uint32_t length = last_address - address;
  link.trace.print("\ncmd_read_crc: 0x{:06x} 0x{:04x}", address, length);
  // The count field keeps the length's low two bytes.
  const Bytes request = protocol::read_flash_crc_request(address, static_cast<std::uint16_t>(length));
  return msg::send(link, request, CRC_TIMEOUT, /*calccrc=*/false);
}

Outcome<> cmd_erase_flash(Link& link, std::uint32_t address, std::uint32_t length) {
  // Pieces of 8,191 bytes name their last byte as end address and cover 128
  // blocks; the next piece starts 8,192 bytes on. A refused piece does not
  // stop the next ones; the first refusal is the one handed back.
  const std::uint32_t total = length;
  std::optional<Failure> first_refusal;
  auto erase = [&](std::uint32_t at, std::uint32_t n) {
    if (auto erased = _erase_blocks(link, at, n); !erased && !first_refusal)
      first_refusal = first_cause(link, erased.failure());
  };
  while (length > ERASE_PIECE && !msg::gone(link)) {
    erase(address, ERASE_PIECE - 1);
    address += ERASE_PIECE;
    length -= ERASE_PIECE;
    report_progress(link, total - length, total);
  }
  erase(address, length);
  report_progress(link, total, total);
  if (!first_refusal) return done();
  return *first_refusal;
}

Outcome<> _erase_blocks(Link& link, std::uint32_t address, std::uint32_t length) {
  const Failure refused{Reason::erase, fmt::format("erasing at 0x{:04x} failed", address), address};
  if (length > MAX_ERASE_LENGTH) {
    link.trace.print("Error! cmd_erase_flash too long: {}>{}", length, MAX_ERASE_LENGTH);
    return refused;
  }
  link.trace.print_on("cmd_erase_flash: 0x{:06x} 0x{:04x}", address, length);
  const Bytes request = protocol::erase_request(address + length, static_cast<std::uint8_t>(length / FLASH_BLOCK + 1));

  msg::Departure departure;
  for (int attempt = 0; attempt < ERASE_ATTEMPTS && !msg::gone(link); ++attempt) {
    const auto reply = msg::exchange(link, request, ERASE_TIMEOUT);
    if (protocol::confirms(reply.payload, OP_ERASE_FLASH)) return done();
    // A unit that left programming mode answers no retry.
    if (departure.left(link, reply, msg::UNASKED_TALK)) break;
  }
  link.trace.line("cmd_erase_flash: Error! ");
  return refused;
}

Outcome<> cmd_write_flash(Link& link, std::uint32_t address, const Bytes& data) {
  const Failure refused{Reason::write, fmt::format("writing at 0x{:04x} failed", address), address};
  link.trace.print_on("cmd_write_flash: 0x{:06x} 0x{:04x}", address, data.size());
  const std::size_t blocks = (data.size() + FLASH_BLOCK - 1) / FLASH_BLOCK;
  if (data.size() != blocks * FLASH_BLOCK) {
    link.trace.print("cmd_write_flash: Error! Wrong data length ({}!={})", data.size(), blocks * FLASH_BLOCK);
    return refused;
  }
  // The block count is one byte; more would be written as a wrapped count.
  if (blocks > MAX_BLOCKS) {
    link.trace.print("cmd_write_flash: Error! Too much data ({}>{})", data.size(), MAX_BLOCKS * FLASH_BLOCK);
    return refused;
  }

  const Bytes request = protocol::write_request(address, data);

  for (int attempt = 0; attempt < WRITE_ATTEMPTS && !msg::gone(link); ++attempt) {
    if (attempt > 0) link.trace.print_on("cmd_write_flash: Warning, retry {}!", attempt);
    const auto reply = msg::exchange(link, request, WRITE_TIMEOUT);
    if (protocol::confirms(reply.payload, OP_WRITE_FLASH)) return done();
    // A unit whose application talks on its own answers no retry. A write
    // request is long enough that noise loses it often, so neither silence
    // nor an announcement (the bootloader answering a request that lost its
    // STX) tells that the unit has gone.
    if (msg::gone(link) || msg::unasked(link, reply, msg::UNASKED_TALK) == msg::Unasked::talking) break;
    link.clock->sleep(WRITE_PAUSE);
  }
  link.trace.line("cmd_write_flash: Error! ");
  return refused;
}

std::string eeprom_dump_text(const Bytes& data, std::size_t length) {
  const std::size_t n = std::min(length, data.size());
  std::string text;
  for (std::size_t i = 0; i < n; ++i) {
    if (i % 16 == 0) text += fmt::format("\n{:>3x}: ", i);
    text += fmt::format("{:02x} ", data[i]);
  }
  // Erased cells stand out as dots.
  for (std::size_t at = text.find("ff"); at != std::string::npos; at = text.find("ff", at + 2))
    text.replace(at, 2, "..");
  return text;
}

bool write_text_file(const std::string& filename, const std::string& text) {
  std::ofstream out(filename, std::ios::binary | std::ios::trunc);
  out << text;
  out.close();
  return static_cast<bool>(out);
}

std::optional<Bytes> cmd_read_eeprom(Link& link, std::uint32_t address, std::uint32_t length,
                                     const std::optional<std::string>& filename) {
  link.trace.print_on("cmd_read_eeprom: 0x{:06x} 0x{:04x} timeout={:.1f} s", address, length, EEPROM_TIMEOUT);
  // The address and count fields keep the values' low two bytes.
  const Bytes request =
      protocol::read_eeprom_request(static_cast<std::uint16_t>(address), static_cast<std::uint16_t>(length));

  auto reply = msg::send(link, request, EEPROM_TIMEOUT);
  if (!reply) return std::nullopt;

  const std::string text = eeprom_dump_text(*reply, length);
  link.trace.line(text);
  if (filename && !write_text_file(*filename, text))
    link.trace.print("cmd_read_eeprom: Error! Could not write {}", *filename);
  return reply;
}

void cmd_run_application(Link& link) {
  link.trace.line("\ncmd_run_application");
  msg::send(link, protocol::run_application_request(), RUN_TIMEOUT, true, /*get_reply=*/false);
}

}  // namespace commands
