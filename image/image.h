#pragma once
// Firmware images: the image dictionary (rows of bytes by start address), the
// 64 KB memory image the flashing sequence works from, and the identity bytes.
//
// Threading: plain values with no shared state; one image is used by one
// thread at a time, different images on different threads at once.

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <unordered_map>
#include <utility>
#include <vector>

namespace image {

using Row = std::vector<std::uint8_t>;
using Entry = std::pair<std::uint32_t, Row>;

inline constexpr std::uint32_t APP_START = 0x600;
inline constexpr std::uint32_t APP_END = 0xFFFF;  // inclusive
inline constexpr std::uint32_t IDENTITY_ADDRESS = 0x604;
inline constexpr std::size_t MEMORY_SIZE = 0x10000;
inline constexpr std::uint8_t ERASED = 0xFF;

// Model number shown to people: 7000 plus the hardware id byte.
inline constexpr int model_number(int hardware_id) { return 7000 + hardware_id; }

// Rows keyed by start address, kept in the order their addresses were first
// stored. Storing at a present address replaces the bytes in place.
// A plain value without locks: any number of threads may read one, but one
// that is being changed belongs to a single thread.
class ImageDict {
 public:
  ImageDict() = default;
  ImageDict(std::initializer_list<Entry> entries);

  void store(std::uint32_t address, Row row);
  const Row* find(std::uint32_t address) const;
  Row* find(std::uint32_t address);
  bool contains(std::uint32_t address) const { return find(address) != nullptr; }
  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }

  // In first-insertion order.
  const std::vector<Entry>& entries() const { return entries_; }
  // In ascending address order.
  std::vector<Entry> sorted() const;

  // Same rows in the same order.
  bool operator==(const ImageDict& other) const;

 private:
  std::vector<Entry> entries_;
  std::unordered_map<std::uint32_t, std::size_t> index_;  // address -> place in entries_
};

struct MemoryImage {
  std::vector<std::uint8_t> memory;  // MEMORY_SIZE bytes, 0xFF where nothing was laid
  std::size_t appsize = 0;           // bytes taken from rows of the area
};

// Lays the bytes of every row that fall within [startaddr, endaddr] into a
// fresh memory image, in ascending order of start address (a later row's bytes
// win where rows overlap), and counts them in appsize. A row that begins below
// the area gives the part that reaches into it; bytes beyond endaddr or beyond
// 0xFFFF are left out and not counted.
MemoryImage convert_dict_to_memory(const ImageDict& app, std::uint32_t startaddr = APP_START,
                                   std::uint32_t endaddr = APP_END);

}  // namespace image
