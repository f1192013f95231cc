// Whole-file reading and replacing on Windows. Paths arrive in the ANSI code
// page, as the program's own arguments do; std::filesystem::path turns them
// into the wide names the API takes.

#include <windows.h>

#include <fmt/format.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <string>

#include "platform/files.h"
#include "platform/files_common.h"

namespace files {

std::optional<std::string> read_file(const std::string& path, std::string* why, std::size_t limit) {
  auto failed = [why](std::string reason) -> std::optional<std::string> {
    if (why) *why = std::move(reason);
    return std::nullopt;
  };
  // Look before reading, so that a device or an oversized file is refused
  // without a byte of it in memory.
  std::error_code ec;
  const std::filesystem::path name(path);
  const auto status = std::filesystem::status(name, ec);
  if (ec) return failed(ec.message());
  if (!std::filesystem::exists(status)) return failed("No such file or directory");
  if (std::filesystem::is_directory(status)) return failed("it is a folder, not a file");
  if (!std::filesystem::is_regular_file(status)) return failed("it is a device, not a regular file");
  const auto size = std::filesystem::file_size(name, ec);
  if (ec) return failed(ec.message());
  if (size > limit) return failed(fmt::format("it holds {} bytes, {}", size, too_large_text(limit)));

  // Shared for writing and deleting as well: a file that is read while a
  // build writes it, or renames a new one over it, must not make the build
  // fail (the log console looks at the HEX file under development often).
  const HANDLE f = CreateFileW(name.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                               nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (f == INVALID_HANDLE_VALUE) return failed("it cannot be opened");
  std::string text;
  char buffer[65536];
  DWORD n = 0;
  bool grew = false, read_error = false;
  for (;;) {
    if (!ReadFile(f, buffer, sizeof buffer, &n, nullptr)) {
      read_error = true;
      break;
    }
    if (n == 0) break;
    // The file may have grown since it was looked at.
    if (text.size() + n > limit) {
      grew = true;
      break;
    }
    text.append(buffer, n);
  }
  CloseHandle(f);
  if (grew) return failed("it grew to " + too_large_text(limit));
  if (read_error) return failed("it could not be read");
  return text;
}

bool write_file(const std::string& path, std::string_view text) {
  // A name of our own beside the target, created only if nothing has that
  // name yet.
  static std::atomic<unsigned> counter{0};
  const std::filesystem::path target(path);
  std::wstring temp;
  HANDLE file = INVALID_HANDLE_VALUE;
  for (int attempt = 0; attempt < 100 && file == INVALID_HANDLE_VALUE; ++attempt) {
    temp = target.wstring() + L".tmp" + std::to_wstring(GetCurrentProcessId()) + L"-" + std::to_wstring(counter++);
    file = CreateFileW(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE && GetLastError() != ERROR_FILE_EXISTS) return false;
  }
  if (file == INVALID_HANDLE_VALUE) return false;

  bool ok = true;
  const char* p = text.data();
  std::size_t left = text.size();
  while (ok && left > 0) {
    const DWORD piece = left > (1u << 30) ? (1u << 30) : static_cast<DWORD>(left);
    DWORD written = 0;
    if (!WriteFile(file, p, piece, &written, nullptr) || written == 0) ok = false;
    p += written;
    left -= written;
  }
  if (!CloseHandle(file)) ok = false;
  // Replacing in one step: a reader sees the old file or the new one.
  if (ok && !MoveFileExW(temp.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) ok = false;
  if (!ok) DeleteFileW(temp.c_str());
  return ok;
}

std::optional<std::string> append_file(const std::string& path, std::string_view text, std::string_view header) {
  // FILE_APPEND_DATA alone: every write lands at the end, whoever else appends.
  HANDLE file = CreateFileW(std::filesystem::path(path).c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE,
                            nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return fmt::format("cannot open {}: error {}", path, GetLastError());
  std::string all;
  LARGE_INTEGER size{};
  if (!header.empty() && GetFileSizeEx(file, &size) && size.QuadPart == 0) all = header;
  all += text;
  DWORD written = 0;
  const bool ok = WriteFile(file, all.data(), static_cast<DWORD>(all.size()), &written, nullptr) && written == all.size();
  const DWORD error = ok ? 0 : GetLastError();
  CloseHandle(file);
  if (!ok) return fmt::format("cannot write {}: error {}", path, error);
  return std::nullopt;
}

}  // namespace files
