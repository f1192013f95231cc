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

std::vector<Entry> ImageDict::sorted() const {
  std::vector<Entry> rows = entries_;
  std::sort(rows.begin(), rows.end(), [](const Entry& a, const Entry& b) { return a.first < b.first; });
  return rows;
}

bool ImageDict::operator==(const ImageDict& other) const { return entries_ == other.entries_; }

MemoryImage convert_dict_to_memory(const ImageDict& app, std::uint32_t startaddr, std::uint32_t endaddr) {
  MemoryImage result;
  result.memory.assign(MEMORY_SIZE, ERASED);
  for (const auto& [start, row] : app.sorted()) {
    if (start < startaddr || start > endaddr) continue;
    // A row may begin inside the area and run past the last entry of the
    // memory image; only the bytes that land inside it are taken and counted.
    if (start >= MEMORY_SIZE) continue;
    const std::size_t room = MEMORY_SIZE - start;
    const std::size_t taken = std::min(row.size(), room);
    std::copy_n(row.begin(), taken, result.memory.begin() + start);
    result.appsize += taken;
  }
  return result;
}

}  // namespace image
