// What the file functions share on every platform.

#include "platform/files_common.h"

#include <fmt/format.h>

#include <filesystem>
#include <system_error>

#include "platform/files.h"

namespace files {

bool same_file(const std::string& a, const std::string& b) {
  std::error_code ec;
  // A missing file or a failed lookup gives false rather than an exception.
  return std::filesystem::equivalent(a, b, ec) && !ec;
}

std::string too_large_text(std::size_t limit) {
  // Whole multiples of 1 << 20 print as MB: 64 << 20 gives "64 MB", 1000 gives "1000 bytes".
  const std::string size = limit % (1u << 20) == 0 ? fmt::format("{} MB", limit >> 20) : fmt::format("{} bytes", limit);
  return fmt::format("more than the {} the image tools read (no Intel HEX image is that large)", size);
}

}  // namespace files
