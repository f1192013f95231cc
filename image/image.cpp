#include "image/image.h"

#include <algorithm>

namespace image {

ImageDict::ImageDict(std::initializer_list<Entry> entries) {
  for (const auto& [address, row] : entries) store(address, row);
}

void ImageDict::store(std::uint32_t address, Row row) {
  auto [it, inserted] = index_.try_emplace(address, entries_.size());
  if (inserted)
    entries_.emplace_back(address, std::move(row));
  else
    entries_[it->second].second = std::move(row);  // keeps its first place
}

const Row* ImageDict::find(std::uint32_t address) const {
  auto it = index_.find(address);
  return it == index_.end() ? nullptr : &entries_[it->second].second;
}

Row* ImageDict::find(std::uint32_t address) {
  return const_cast<Row*>(static_cast<const ImageDict&>(*this).find(address));
}

std::vector<Entry> ImageDict::sorted() const {
  std::vector<Entry> rows = entries_;
  std::sort(rows.begin(), rows.end(), [](const Entry& a, const Entry& b) { return a.first < b.first; });
  return rows;
}

bool ImageDict::operator==(const ImageDict& other) const { return entries_ == other.entries_; }

MemoryImage convert_dict_to_memory(const ImageDict& app, std::uint32_t startaddr, std::uint32_t endaddr) {
  MemoryImage result;
  result.memory.assign(MEMORY_SIZE, ERASED);
  // Byte by byte, not row by row: a record of a HEX file may start in the
  // bootloader and carry the application's entry jump, and leaving such a row
  // out would leave the unit without it.
  const std::uint64_t area_end = std::min<std::uint64_t>(std::uint64_t{endaddr} + 1, MEMORY_SIZE);
  for (const auto& [start, row] : app.sorted()) {
    const std::uint64_t from = std::max<std::uint64_t>(start, startaddr);
    const std::uint64_t to = std::min<std::uint64_t>(std::uint64_t{start} + row.size(), area_end);
    if (from >= to) continue;
    std::copy(row.begin() + static_cast<std::ptrdiff_t>(from - start), row.begin() + static_cast<std::ptrdiff_t>(to - start),
              result.memory.begin() + static_cast<std::ptrdiff_t>(from));
    result.appsize += static_cast<std::size_t>(to - from);
  }
  return result;
}

}  // namespace image
