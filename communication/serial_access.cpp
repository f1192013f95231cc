/*
 * Hands out one shared serial backend, an installed one ahead of a default built on demand, with
 * one mutex guarding both, and formats hardware id text.
 */
#include "communication/serial_access.h"

#include <fmt/format.h>

#include <mutex>

namespace communication {
namespace {

std::mutex access_mutex;
std::shared_ptr<SerialAccess> installed;
std::shared_ptr<SerialAccess> chosen;  // the default, made on first use

}  // namespace

std::shared_ptr<SerialAccess> serial_access() {
  std::lock_guard lock(access_mutex);
  if (installed) return installed;
  // Built under the lock, so two threads asking first still share one default; it is kept while
  // another backend is installed.
  if (!chosen) chosen = make_qt_serial_access();
  return chosen;
}

void set_serial_access(std::shared_ptr<SerialAccess> access) {
  std::lock_guard lock(access_mutex);
  // Callers already holding the former backend keep it alive and go on using it.
  installed = std::move(access);
}

std::string usb_hardware_id(const UsbPortFacts& facts) {
  // Zero-padded upper-case hex: 0x403 becomes 0403.
  std::string id = fmt::format("USB VID:PID={:04X}:{:04X}", facts.vendor_id, facts.product_id);
  if (!facts.serial_number.empty()) id += " SER=" + facts.serial_number;
  if (!facts.location.empty()) id += " LOCATION=" + facts.location;
  return id;
}

std::string ftdibus_hardware_id(std::uint16_t vendor_id, std::uint16_t product_id) {
  return fmt::format("FTDIBUS\\COMPORT&VID_{:04X}&PID_{:04X}", vendor_id, product_id);
}

}  // namespace communication
