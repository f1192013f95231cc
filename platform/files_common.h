#pragma once
// Helpers of the per-platform file functions.
//
// Threading: plain functions without state, safe from any thread.

#include <cstddef>
#include <string>

namespace files {

// Why a file over `limit` bytes is refused.
std::string too_large_text(std::size_t limit);

}  // namespace files
