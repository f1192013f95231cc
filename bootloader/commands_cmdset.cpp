// The bootloader command set: one small builder per request, one exchange
// function (msg::send) below them, and a fixed number of attempts each.

#include <fmt/format.h>

#include <algorithm>
#include <fstream>

#include "bootloader/commands.h"
#include "bootloader/msg.h"
#include "util/clock.h"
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
// The byte count field of a request is two bytes.
constexpr std::uint32_t MAX_BYTE_COUNT = 0xFFFF;

// Flash address: bits 0-7, 8-15, 16-23, then a zero byte.
void put_flash_address(Bytes& out, std::uint32_t address) {
  out.push_back(static_cast<std::uint8_t>(address & 0xFF));
  out.push_back(static_cast<std::uint8_t>((address >> 8) & 0xFF));
  out.push_back(static_cast<std::uint8_t>((address >> 16) & 0xFF));
  out.push_back(0);
}

void put_count(Bytes& out, std::uint32_t count) {
  out.push_back(static_cast<std::uint8_t>(count & 0xFF));
  out.push_back(static_cast<std::uint8_t>((count >> 8) & 0xFF));
}

std::uint16_t le16(const Bytes& b, std::size_t at) {
  return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8));
}

// Erase and write confirm by repeating their opcode as the first payload byte.
bool confirmed(const std::optional<Bytes>& reply, std::uint8_t opcode) {
  return reply && !reply->empty() && reply->front() == opcode;
}

}  // namespace

std::optional<BootloaderInfo> cmd_read_bootloader_information() {
  trace::print_on("\ncmd_read_bootloader_information");
  auto reply = msg::send({OP_READ_INFO}, INFO_TIMEOUT);
  if (!reply || reply->size() != 10) return std::nullopt;

  const Bytes& r = *reply;
  BootloaderInfo info;
  info.bootbytes = le16(r, 0);
  info.version = le16(r, 2);
  info.hardwareid = r[4];
  info.revisionid = r[5];
  info.deviceid = le16(r, 6);
  info.reserved1 = le16(r, 8);

  trace::print("\nBootinfo: version={}.{}", info.version >> 8, info.version & 0xFF);
  trace::print("Bootinfo: hardwareID={} revision={}", image::model_number(info.hardwareid), info.revisionid);
  trace::print("Bootinfo: deviceid=0x{:04x}/0x{:04x} appvector=0x{:04x}", info.deviceid, info.reserved1,
               info.bootbytes);

  if (info.version == VERSION_TEST) {
    // A bootloader built for bring-up: show the first flash bytes and start
    // the application, so a developer sees the unit respond end to end.
    trace::line(" === Test seq ===");
    trace::line("\n\n === Read flash 0, 10 ===");
    auto flash = cmd_read_flash(0, 10);
    if (flash)
      trace::line(trace::byte_list(*flash));
    else
      trace::line(" === Read flash failed ===");
    trace::line("\n\n === Start application ===");
    cmd_run_application();
  }

  if (info.version != VERSION_2_2 && info.version != VERSION_3_1) {
    trace::line("Error! The version of the boot loader is not supported.");
    BootloaderInfo refused;
    refused.error = VERSION_NOT_SUPPORTED;
    return refused;
  }
  return info;
}

std::optional<Bytes> cmd_read_flash(std::uint32_t address, std::uint32_t last_address,
                                    std::optional<std::uint32_t> max_chunk) {
  if (last_address < address) {
    trace::print("cmd_read_flash: bad args {}>{}", address, last_address);
    return Bytes{};
  }
  if (last_address == address) return Bytes{};
  const std::uint32_t chunk = max_chunk.value_or(last_address - address);
  // A chunk of 0 would never advance, and one beyond the two-byte count field
  // would ask the bootloader for fewer bytes than the result is meant to hold.
  if (chunk == 0 || chunk > MAX_BYTE_COUNT) {
    trace::print("cmd_read_flash: bad args chunk={}", chunk);
    return Bytes{};
  }

  Bytes result;
  for (std::uint64_t start = address; start < last_address; start += chunk) {
    Bytes request{OP_READ_FLASH};
    put_flash_address(request, static_cast<std::uint32_t>(start));
    put_count(request, chunk);

    std::optional<Bytes> reply;
    for (int attempt = 0; attempt < READ_FLASH_ATTEMPTS && !reply; ++attempt) {
      trace::print_on("cmd_read_flash: 0x{:06x} 0x{:04x} timeout={:.1f} s", start, chunk, READ_FLASH_TIMEOUT);
      reply = msg::send(request, READ_FLASH_TIMEOUT);
    }
    if (!reply) return std::nullopt;
    result.insert(result.end(), reply->begin(), reply->end());
  }
  return result;
}

std::optional<Bytes> cmd_read_flash_crc(std::uint32_t address, std::uint32_t last_address) {
  if (last_address < address) return Bytes{};
  const std::uint32_t length = last_address - address;
  trace::print("\ncmd_read_crc: 0x{:06x} 0x{:04x}", address, length);
  Bytes request{OP_READ_FLASH_CRC};
  put_flash_address(request, address);
  put_count(request, length);
  return msg::send(request, CRC_TIMEOUT, /*calccrc=*/false);
}

void cmd_erase_flash(std::uint32_t address, std::uint32_t length) {
  // Pieces of 8,191 bytes name their last byte as end address and cover 128
  // blocks; the next piece starts 8,192 bytes on.
  while (length > ERASE_PIECE) {
    _erase_blocks(address, ERASE_PIECE - 1);
    address += ERASE_PIECE;
    length -= ERASE_PIECE;
  }
  _erase_blocks(address, length);
}

bool _erase_blocks(std::uint32_t address, std::uint32_t length) {
  if (length > MAX_ERASE_LENGTH) {
    trace::print("Error! cmd_erase_flash too long: {}>{}", length, MAX_ERASE_LENGTH);
    return false;
  }
  trace::print_on("cmd_erase_flash: 0x{:06x} 0x{:04x}", address, length);
  Bytes request{OP_ERASE_FLASH};
  put_flash_address(request, address + length);
  request.push_back(static_cast<std::uint8_t>(length / FLASH_BLOCK + 1));

  for (int attempt = 0; attempt < ERASE_ATTEMPTS; ++attempt) {
    if (confirmed(msg::send(request, ERASE_TIMEOUT), OP_ERASE_FLASH)) return true;
  }
  trace::line("cmd_erase_flash: Error! ");
  return false;
}

bool cmd_write_flash(std::uint32_t address, const Bytes& data) {
  trace::print_on("cmd_write_flash: 0x{:06x} 0x{:04x}", address, data.size());
  const std::size_t blocks = (data.size() + FLASH_BLOCK - 1) / FLASH_BLOCK;
  if (data.size() != blocks * FLASH_BLOCK) {
    trace::print("cmd_write_flash: Error! Wrong data length ({}!={})", data.size(), blocks * FLASH_BLOCK);
    return false;
  }
  // The block count is one byte; more would be written as a wrapped count.
  if (blocks > MAX_BLOCKS) {
    trace::print("cmd_write_flash: Error! Too much data ({}>{})", data.size(), MAX_BLOCKS * FLASH_BLOCK);
    return false;
  }

  Bytes request{OP_WRITE_FLASH};
  put_flash_address(request, address);
  request.push_back(static_cast<std::uint8_t>(blocks));
  request.insert(request.end(), data.begin(), data.end());

  for (int attempt = 0; attempt < WRITE_ATTEMPTS; ++attempt) {
    if (attempt > 0) trace::print_on("cmd_write_flash: Warning, retry {}!", attempt);
    if (confirmed(msg::send(request, WRITE_TIMEOUT), OP_WRITE_FLASH)) return true;
    util::sleep(WRITE_PAUSE);
  }
  trace::line("cmd_write_flash: Error! ");
  return false;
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

std::optional<Bytes> cmd_read_eeprom(std::uint32_t address, std::uint32_t length,
                                     const std::optional<std::string>& filename) {
  trace::print_on("cmd_read_eeprom: 0x{:06x} 0x{:04x} timeout={:.1f} s", address, length, EEPROM_TIMEOUT);
  Bytes request{OP_READ_EEPROM};
  request.push_back(static_cast<std::uint8_t>(address & 0xFF));
  request.push_back(static_cast<std::uint8_t>((address >> 8) & 0xFF));
  request.push_back(0);
  request.push_back(0);
  put_count(request, length);

  auto reply = msg::send(request, EEPROM_TIMEOUT);
  if (!reply) return std::nullopt;

  const std::string text = eeprom_dump_text(*reply, length);
  trace::line(text);
  if (filename) {
    std::ofstream out(*filename, std::ios::binary | std::ios::trunc);
    out << text;
    out.close();
    if (!out) trace::print("cmd_read_eeprom: Error! Could not write {}", *filename);
  }
  return reply;
}

void cmd_run_application() {
  trace::line("\ncmd_run_application");
  msg::send({OP_RUN_APPLICATION}, 3.0, true, /*get_reply=*/false);
}

}  // namespace commands
