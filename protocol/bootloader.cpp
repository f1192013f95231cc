/*
 * Turns bootloader requests into bytes and back again, with no state of its own. The builders lay
 * out an opcode followed by fields with the low byte first; parse_request reads the same offsets
 * from the other side, so a layout changed in one has to change in the other. The information
 * record has such a pair too, in encode_info and parse_info.
 */
#include "protocol/bootloader.h"

namespace protocol {
namespace {

void put16(Bytes& out, std::uint32_t v) {
  out.push_back(static_cast<std::uint8_t>(v & 0xFF));
  out.push_back(static_cast<std::uint8_t>((v >> 8) & 0xFF));
}

// Flash address: bits 0-7, 8-15, 16-23, then a zero byte.
void put_flash_address(Bytes& out, std::uint32_t address) {
  // put16 keeps only the low 16 bits, so the third byte is added apart: 0x012345 goes out as 45 23
  // 01 00.
  put16(out, address);
  out.push_back(static_cast<std::uint8_t>((address >> 16) & 0xFF));
  out.push_back(0);
}

// The caller must have checked that at + 1 lies inside `b`; nothing here does.
std::uint16_t le16(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8));
}

Bytes flash_read(std::uint8_t op, std::uint32_t address, std::uint16_t count) {
  Bytes r{op};
  put_flash_address(r, address);
  put16(r, count);
  return r;
}

}  // namespace

int application_baudrate_for_model(int model) {
  return model == 7051 ? APPLICATION_BAUDRATE_7051 : APPLICATION_BAUDRATE;
}

Bytes encode_info(const BootloaderInfo& info) {
  Bytes r;
  put16(r, info.bootbytes);
  put16(r, info.version);
  r.push_back(info.hardwareid);
  r.push_back(info.revisionid);
  put16(r, info.deviceid);
  put16(r, info.reserved1);
  return r;
}

std::optional<BootloaderInfo> parse_info(std::span<const std::uint8_t> r) {
  if (r.size() != INFO_SIZE) return std::nullopt;
  BootloaderInfo info;
  info.bootbytes = le16(r, 0);
  info.version = le16(r, 2);
  info.hardwareid = r[4];
  info.revisionid = r[5];
  info.deviceid = le16(r, 6);
  info.reserved1 = le16(r, 8);
  return info;
}

Bytes read_info_request() { return {OP_READ_INFO}; }

Bytes read_flash_request(std::uint32_t address, std::uint16_t count) {
  return flash_read(OP_READ_FLASH, address, count);
}

Bytes read_flash_crc_request(std::uint32_t address, std::uint16_t count) {
  return flash_read(OP_READ_FLASH_CRC, address, count);
}

Bytes erase_request(std::uint32_t end_address, std::uint8_t blocks) {
  Bytes r{OP_ERASE_FLASH};
  put_flash_address(r, end_address);
  r.push_back(blocks);
  return r;
}

Bytes write_request(std::uint32_t address, std::span<const std::uint8_t> data) {
  Bytes r{OP_WRITE_FLASH};
  put_flash_address(r, address);
  // The count has one byte: 128 bytes of data give 2, while 256 blocks would wrap to 0 and no
  // longer match the data.
  r.push_back(static_cast<std::uint8_t>(data.size() / FLASH_BLOCK));
  r.insert(r.end(), data.begin(), data.end());
  return r;
}

Bytes read_eeprom_request(std::uint16_t address, std::uint16_t count) {
  Bytes r{OP_READ_EEPROM};
  put16(r, address);
  // Two zero bytes stand where a flash address has its upper half, which puts the count at offset
  // 5 for all three kinds of read.
  r.push_back(0);
  r.push_back(0);
  put16(r, count);
  return r;
}

Bytes run_application_request() { return {OP_RUN_APPLICATION}; }

bool confirms(const std::optional<Bytes>& reply, std::uint8_t opcode) {
  return reply && !reply->empty() && reply->front() == opcode;
}

std::optional<Request> parse_request(std::span<const std::uint8_t> p) {
  if (p.empty()) return std::nullopt;
  Request r;
  r.opcode = p[0];
  // Reads p[1] to p[3], so a case calls it only after checking the length.
  auto addr24 = [&] { return static_cast<std::uint32_t>(p[1] | (p[2] << 8) | (p[3] << 16)); };
  switch (r.opcode) {
    case OP_READ_FLASH:
    case OP_READ_FLASH_CRC:
      if (p.size() < 7) return std::nullopt;
      r.address = addr24();
      r.count = le16(p, 5);
      break;
    case OP_READ_EEPROM:
      if (p.size() < 7) return std::nullopt;
      r.address = le16(p, 1);
      r.count = le16(p, 5);
      break;
    case OP_ERASE_FLASH:
      if (p.size() < 6) return std::nullopt;
      r.address = addr24();
      r.count = p[5];
      break;
    case OP_WRITE_FLASH:
      // The first test makes p[5] readable for the second: a count of 2 demands exactly 6 + 2 * 64
      // = 134 bytes.
      if (p.size() < 6 || p.size() != 6 + std::size_t{p[5]} * FLASH_BLOCK) return std::nullopt;
      r.address = addr24();
      r.count = p[5];
      r.data.assign(p.begin() + 6, p.end());
      break;
    default:
      break;
  }
  return r;
}

}  // namespace protocol
