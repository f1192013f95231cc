#pragma once
// A private temporary folder, removed with everything in it.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>

namespace testing_platform {

// A fresh folder under the system's temporary folder, named from `prefix`.
inline std::filesystem::path make_temp_dir(const std::string& prefix) {
  static std::atomic<unsigned> counter{0};
  const auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
  for (int attempt = 0; attempt < 100; ++attempt) {
    auto path = std::filesystem::temp_directory_path() /
                (prefix + std::to_string(stamp) + "-" + std::to_string(counter++));
    if (std::filesystem::create_directory(path)) return path;  // false: someone else's
  }
  throw std::runtime_error("no temporary folder");
}

class TempDir {
 public:
  TempDir() : path_(make_temp_dir("velmor-platform-")) {}
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  std::string file(const std::string& name) const { return (path_ / name).string(); }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace testing_platform
