#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>

#include "platform/files.h"
#include "platform/files_common.h"

namespace files {
namespace {

// strerror's text, from a call that is safe on any thread.
std::string error_text(int error) { return std::error_code(error, std::generic_category()).message(); }

}  // namespace

std::optional<std::string> read_file(const std::string& path, std::string* why, std::size_t limit) {
  auto failed = [why](std::string reason) -> std::optional<std::string> {
    if (why) *why = std::move(reason);
    return std::nullopt;
  };
  // Without O_NONBLOCK, opening a FIFO would wait until something writes to it.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return failed(error_text(errno));
  struct FdCloser {
    int fd;
    ~FdCloser() { ::close(fd); }
  } closer{fd};

  struct stat info {};
  if (::fstat(fd, &info) != 0) return failed(error_text(errno));
  if (S_ISDIR(info.st_mode)) return failed("it is a folder, not a file");
  if (!S_ISREG(info.st_mode)) return failed("it is a device, FIFO or socket, not a regular file");
  if (static_cast<std::uintmax_t>(info.st_size) > limit)
    return failed(fmt::format("it holds {} bytes, {}", static_cast<std::uintmax_t>(info.st_size), too_large_text(limit)));

  std::string text;
  text.reserve(static_cast<std::size_t>(info.st_size));
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return failed(error_text(errno));
    if (n == 0) break;
    // The file may have grown since it was looked at.
    if (text.size() + static_cast<std::size_t>(n) > limit) return failed(fmt::format("it grew to {}", too_large_text(limit)));
    text.append(buffer, static_cast<std::size_t>(n));
  }
  return text;
}

bool write_file(const std::string& path, std::string_view text) {
  // A name of our own beside the target, created exclusively so that nothing
  // already there (a file or a link planted under that name) is written through.
  static std::atomic<unsigned> counter{0};
  std::string temp;
  int fd = -1;
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    temp = path + ".tmp" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
    fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0 && errno != EEXIST) return false;
  }
  if (fd < 0) return false;

  bool ok = true;
  const char* p = text.data();
  std::size_t left = text.size();
  while (ok && left > 0) {
    const ssize_t n = ::write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = false;
      break;
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0) ok = false;
  if (ok && std::rename(temp.c_str(), path.c_str()) != 0) ok = false;
  if (!ok) ::unlink(temp.c_str());
  return ok;
}

std::optional<std::string> append_file(const std::string& path, std::string_view text, std::string_view header) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return fmt::format("cannot open {}: {}", path, error_text(errno));
  std::string all;
  struct stat st {};
  if (!header.empty() && ::fstat(fd, &st) == 0 && st.st_size == 0) all = header;
  all += text;
  std::optional<std::string> error;
  // One write for the whole text: appends of other writers land before or
  // after it, never inside.
  std::size_t done = 0;
  while (done < all.size()) {
    const ssize_t n = ::write(fd, all.data() + done, all.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      error = fmt::format("cannot write {}: {}", path, error_text(n < 0 ? errno : EIO));
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0 && !error) error = fmt::format("cannot write {}: {}", path, error_text(errno));
  return error;
}

}  // namespace files
