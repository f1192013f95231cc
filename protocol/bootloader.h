#pragma once
// The bootloader's requests and replies: opcodes, field layouts, builders for
// the host and parsers for the unit's side. Pure byte handling.
//
// Threading: no state; the functions may be called from any thread.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace protocol {

using Bytes = std::vector<std::uint8_t>;

inline constexpr std::uint8_t OP_READ_INFO = 0x00;
inline constexpr std::uint8_t OP_READ_FLASH = 0x01;
inline constexpr std::uint8_t OP_READ_FLASH_CRC = 0x02;
inline constexpr std::uint8_t OP_ERASE_FLASH = 0x03;
inline constexpr std::uint8_t OP_WRITE_FLASH = 0x04;
inline constexpr std::uint8_t OP_READ_EEPROM = 0x05;
inline constexpr std::uint8_t OP_RUN_APPLICATION = 0x08;

inline constexpr std::size_t FLASH_BLOCK = 64;
// The block count of erase and write requests is one byte.
inline constexpr std::size_t MAX_BLOCKS = 255;
// The byte count of read requests is two bytes.
inline constexpr std::uint32_t MAX_BYTE_COUNT = 0xFFFF;

inline constexpr std::uint16_t VERSION_2_2 = 0x0202;
inline constexpr std::uint16_t VERSION_3_1 = 0x0301;
// A bootloader of this version runs the test sequence before it is refused.
inline constexpr std::uint16_t VERSION_TEST = 0x03FF;

// Where the application begins: the bootloader owns everything below.
inline constexpr std::uint32_t APP_START = 0x600;

// The speeds agreed with the unit: its bootloader always runs at 250,000
// baud; the application at 4,800, except model 7051's at 115,200.
inline constexpr int BOOTLOADER_BAUDRATE = 250000;
inline constexpr int APPLICATION_BAUDRATE = 4800;
inline constexpr int APPLICATION_BAUDRATE_7051 = 115200;
int application_baudrate_for_model(int model);

// The bootloader information record.
struct BootloaderInfo {
  std::uint16_t bootbytes = 0;  // shown as the application vector
  std::uint16_t version = 0;    // major in the high byte, minor in the low byte
  std::uint8_t hardwareid = 0;  // model number is 7000 plus this byte
  std::uint8_t revisionid = 0;
  std::uint16_t deviceid = 0;
  std::uint16_t reserved1 = 0;

  bool operator==(const BootloaderInfo&) const = default;
};

inline constexpr std::size_t INFO_SIZE = 10;
Bytes encode_info(const BootloaderInfo& info);
// No result unless the reply is exactly one record long.
std::optional<BootloaderInfo> parse_info(std::span<const std::uint8_t> reply);

// Request payloads (before framing).
Bytes read_info_request();
Bytes read_flash_request(std::uint32_t address, std::uint16_t count);
Bytes read_flash_crc_request(std::uint32_t address, std::uint16_t count);
// The erase names the last address of the range and counts the blocks back
// from the one that holds it.
Bytes erase_request(std::uint32_t end_address, std::uint8_t blocks);
// `data` must be whole blocks, at most MAX_BLOCKS of them.
Bytes write_request(std::uint32_t address, std::span<const std::uint8_t> data);
Bytes read_eeprom_request(std::uint16_t address, std::uint16_t count);
Bytes run_application_request();

// Erase and write confirm by repeating their opcode as the first payload byte.
bool confirms(const std::optional<Bytes>& reply, std::uint8_t opcode);

// A request as the unit's bootloader reads it.
struct Request {
  std::uint8_t opcode = 0;
  std::uint32_t address = 0;  // flash: 24 bits; EEPROM: 16 bits; erase: the last address
  std::uint32_t count = 0;    // read: bytes; erase and write: blocks
  Bytes data;                 // write: the blocks
};
// No result for a payload too short for its opcode, or a write whose data is
// not the block count's worth. Unknown opcodes parse with their opcode only.
std::optional<Request> parse_request(std::span<const std::uint8_t> payload);

}  // namespace protocol
