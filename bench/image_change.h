#pragma once
// How the benchmarks make a changed build of an image.

#include <cstdint>
#include <utility>

#include "image/image.h"

namespace bench {

// Flips the bits of the image's byte at `address`, in the row that holds it.
inline void change_byte(image::ImageDict& app, std::uint32_t address) {
  for (const auto& [at, row] : app.entries()) {
    if (address < at || address >= at + row.size()) continue;
    image::Row changed = row;
    changed[address - at] ^= 0xFF;
    app.store(at, std::move(changed));
    return;
  }
}

}  // namespace bench
