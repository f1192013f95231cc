#pragma once
// The link layer: the one current port of the process, bootloader frames
// (CRC-16, DLE escapes, STX/ETX) and raw text I/O with marker waits.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "communication/port.h"
#include "protocol/converter.h"
#include "protocol/frame.h"

namespace msg {

using Bytes = std::vector<std::uint8_t>;

using protocol::DLE;
using protocol::ETX;
using protocol::STX;

using protocol::PRODUCT_ID;
using protocol::VENDOR_ID;

// The current port; empty until the first init, replaced by every later one.
extern std::shared_ptr<communication::Port> comport;

bool is_macos();

Bytes _create_frame(const Bytes& data);

// Collects one reply frame from the chunks the port returns.
class UnescapeDle {
 public:
  // True when the reply is complete or cannot start.
  bool add(const Bytes& chunk);
  const Bytes& getdata() const { return data; }

  Bytes data;
  bool checkDLE = true;
};

std::optional<Bytes> _check_frame(const Bytes& data, bool calccrc = true);

// One exchange: frames `data`, writes it, and collects and checks the reply.
std::optional<Bytes> send(const Bytes& data, double timeout = 3.0, bool calccrc = true, bool get_reply = true);

void flush_comport();
bool wait_for(std::string_view s, double timeout);
void write_raw(std::string_view s);
std::string read_raw(std::size_t length, double timeout = 1.0);
void set_baudrate(int baudrate);

// Opens the link: on USB waits (key q quits) until a converter is claimed.
void init(bool usb = true);
bool is_connected();
void release();
void close();

// Port text <-> byte lists, one byte per character.
Bytes to_bytes(std::string_view text);
std::string to_text(const Bytes& bytes);

// The platform choice, made once on first use: prints which system runs and
// picks the console-key facility.
void load();

}  // namespace msg
