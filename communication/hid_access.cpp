#include "communication/hid_access.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>

namespace communication {
namespace {

std::mutex access_mutex;
std::shared_ptr<HidAccess> installed;
std::shared_ptr<HidAccess> chosen;  // the default, made on first use

}  // namespace

std::shared_ptr<HidAccess> hid_access() {
  std::lock_guard lock(access_mutex);
  if (installed) return installed;
  if (!chosen) {
    const char* sim = std::getenv("VELMOR_SIMULATOR");
    chosen = (sim && *sim) ? make_socket_access(sim) : make_hidapi_access();
  }
  return chosen;
}

std::vector<HidDeviceInfo> HidAccess::enumerate(std::uint16_t, std::uint16_t) { return {}; }

std::unique_ptr<HidDevice> HidAccess::open_path(const std::string&) { return nullptr; }

bool open_denied(const std::string& path) {
  return ::access(path.c_str(), R_OK | W_OK) != 0 && (errno == EACCES || errno == EPERM);
}

void set_hid_access(std::shared_ptr<HidAccess> access) {
  std::lock_guard lock(access_mutex);
  installed = std::move(access);
}

}  // namespace communication
