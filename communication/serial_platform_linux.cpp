#include <signal.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <regex>

#include "communication/serial_access.h"
#include "communication/serial_platform.h"
#include "communication/serial_platform_linux.h"

namespace communication::serial_platform {

std::string usb_location(std::string_view sysfs_device_path) {
  // The USB interface a tty hangs off is named bus-ports:config.interface
  // (1-1.2:1.0); the tty's own node may sit below it (ttyUSB0) or not (ttyACM0).
  static const std::regex interface_name(R"(\d+-[\d.]+:\d+\.\d+)");
  std::string location;
  for (const auto& part : std::filesystem::path(sysfs_device_path))
    if (std::regex_match(part.string(), interface_name)) location = part.string();
  return location;
}

namespace {

// The first line of a small text file, without blanks around it; empty when
// it cannot be read.
std::string first_line(const std::filesystem::path& file, std::size_t line = 0) {
  std::ifstream in(file);
  std::string text;
  for (std::size_t i = 0; i <= line; ++i)
    if (!std::getline(in, text)) return {};
  const auto begin = text.find_first_not_of(" \t\r");
  if (begin == std::string::npos) return {};
  return text.substr(begin, text.find_last_not_of(" \t\r") - begin + 1);
}

std::optional<std::uint16_t> hex_id(const std::string& text) {
  std::uint16_t value = 0;
  if (text.empty() || text.size() > 4) return std::nullopt;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

std::optional<UsbPortFacts> usb_facts_from_sysfs(const std::filesystem::path& sysfs_device_path) {
  std::error_code ec;
  for (auto folder = sysfs_device_path; !folder.empty() && folder != folder.root_path(); folder = folder.parent_path()) {
    if (!std::filesystem::exists(folder / "idVendor", ec) || !std::filesystem::exists(folder / "idProduct", ec)) continue;
    const auto vendor = hex_id(first_line(folder / "idVendor"));
    const auto product = hex_id(first_line(folder / "idProduct"));
    if (!vendor || !product) return std::nullopt;
    return UsbPortFacts{*vendor, *product, first_line(folder / "serial"), usb_location(sysfs_device_path.string())};
  }
  return std::nullopt;
}

std::vector<std::filesystem::path> lock_folders() {
  // Where Qt and the UUCP tools (minicom, cu) put them, and the temporary folder Qt falls back to.
  std::vector<std::filesystem::path> folders{"/var/lock", "/run/lock", "/etc/locks", "/var/spool/locks",
                                             "/var/spool/uucp"};
  std::error_code ec;
  auto temp = std::filesystem::temp_directory_path(ec);
  if (!ec) folders.push_back(temp);
  return folders;
}

std::optional<std::string> lock_holder(const std::string& device, const std::vector<std::filesystem::path>& folders) {
  // Named after the port without its /dev/, or after its whole path
  // elsewhere (a pseudo-terminal's link), each slash made a '_'.
  std::string name = device.starts_with("/dev/") ? device.substr(5) : device;
  std::replace(name.begin(), name.end(), '/', '_');
  for (const auto& folder : folders) {
    const auto file = folder / ("LCK.." + name);
    const std::string pid_text = first_line(file);
    long pid = 0;
    auto [end, ec] = std::from_chars(pid_text.data(), pid_text.data() + pid_text.size(), pid);
    if (pid_text.empty() || ec != std::errc() || end != pid_text.data() + pid_text.size() || pid <= 0) continue;
    // A lock left behind by a process that has ended holds nothing.
    if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno != EPERM) continue;
    std::string program = first_line(file, 1);
    if (program.empty()) program = first_line(fmt::format("/proc/{}/comm", pid));
    return program.empty() ? fmt::format("process {}", pid) : fmt::format("process {} ({})", pid, program);
  }
  return std::nullopt;
}

std::optional<std::string> port_holder(const std::string& device) { return lock_holder(device, lock_folders()); }

std::string device_name(const QSerialPortInfo& info) { return info.systemLocation().toStdString(); }

std::string hardware_id(const QSerialPortInfo& info) {
  std::error_code ec;
  auto device = std::filesystem::canonical("/sys/class/tty/" + info.portName().toStdString() + "/device", ec);
  if (!info.hasVendorIdentifier() || !info.hasProductIdentifier()) {
    // Qt learns the ids from udev; without a running udev (containers,
    // minimal systems) sysfs still has them.
    if (ec) return "n/a";
    auto facts = usb_facts_from_sysfs(device);
    return facts ? usb_hardware_id(*facts) : "n/a";
  }
  return usb_hardware_id({info.vendorIdentifier(), info.productIdentifier(), info.serialNumber().toStdString(),
                          ec ? std::string() : usb_location(device.string())});
}

}  // namespace communication::serial_platform
