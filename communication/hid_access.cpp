/*
 * Hands out one shared backend under a single lock, so that threads racing on the first call get
 * the same default object.
 */
#include "communication/hid_access.h"

#include <cstdlib>
#include <mutex>

#include "platform/system.h"

namespace communication {
namespace {

std::mutex access_mutex;
std::shared_ptr<HidAccess> installed;
std::shared_ptr<HidAccess> chosen;  // the default, made on first use

}  // namespace

std::shared_ptr<HidAccess> hid_access() {
  std::lock_guard lock(access_mutex);
  // The default stays in `chosen` meanwhile, and is handed out again once `installed` is emptied.
  if (installed) return installed;
  if (!chosen) {
    const char* sim = std::getenv("VELMOR_SIMULATOR");
    // A variable set to nothing counts as unset.
    chosen = (sim && *sim) ? make_socket_access(sim) : make_hidapi_access();
  }
  return chosen;
}

bool open_denied(const std::string& path) { return platform::access_denied(path); }

void set_hid_access(std::shared_ptr<HidAccess> access) {
  std::lock_guard lock(access_mutex);
  installed = std::move(access);
}

}  // namespace communication
