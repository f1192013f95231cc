// Where a Linux serial port's USB adapter sits, from its sysfs device path.

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "communication/serial_platform_linux.h"

namespace {

TEST(SerialHardwareId, UsbLocationFromSysfs) {
  struct Case {
    const char* path;
    const char* location;
  };
  const Case cases[] = {
      // usb-serial drivers put the tty below the interface
      {"/sys/devices/pci0000:00/0000:00:14.0/usb1/1-1/1-1.2/1-1.2:1.0/ttyUSB0", "1-1.2:1.0"},
      // cdc-acm ports are the interface itself
      {"/sys/devices/pci0000:00/0000:00:14.0/usb3/3-2/3-2:1.1", "3-2:1.1"},
      {"/sys/devices/platform/serial8250/tty/ttyS1", ""},
      {"/sys/devices/pnp0/00:04", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(communication::serial_platform::usb_location(c.path), c.location) << c.path;
}

}  // namespace

namespace {

namespace fs = std::filesystem;

struct Folder {
  fs::path root = fs::temp_directory_path() / ("velmor-hwid-" + std::to_string(::getpid()));
  Folder() { fs::create_directories(root); }
  ~Folder() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  fs::path write(const fs::path& name, const std::string& text) const {
    fs::create_directories((root / name).parent_path());
    std::ofstream(root / name) << text;
    return root / name;
  }
};

TEST(SerialHardwareId, UsbIdsFromSysfsWithoutUdev) {
  // The adapter's folder holds its ids; the tty lies two levels below it.
  Folder sys;
  const fs::path adapter = "devices/pci0000:00/usb1/1-1/1-1.2";
  sys.write(adapter / "idVendor", "0403\n");
  sys.write(adapter / "idProduct", "6001\n");
  sys.write(adapter / "serial", "A10K3XYZ\n");
  fs::create_directories(sys.root / adapter / "1-1.2:1.0/ttyUSB0");
  fs::create_directories(sys.root / "devices/platform/serial8250/tty/ttyS1");
  sys.write("devices/broken/1-3/idVendor", "zz\n");
  sys.write("devices/broken/1-3/idProduct", "6001\n");
  fs::create_directories(sys.root / "devices/broken/1-3/1-3:1.0/ttyUSB1");

  auto facts = communication::serial_platform::usb_facts_from_sysfs(sys.root / adapter / "1-1.2:1.0/ttyUSB0");
  ASSERT_TRUE(facts);
  EXPECT_EQ(communication::usb_hardware_id(*facts), "USB VID:PID=0403:6001 SER=A10K3XYZ LOCATION=1-1.2:1.0");
  EXPECT_FALSE(communication::serial_platform::usb_facts_from_sysfs(sys.root / "devices/platform/serial8250/tty/ttyS1"));
  EXPECT_FALSE(communication::serial_platform::usb_facts_from_sysfs(sys.root / "devices/broken/1-3/1-3:1.0/ttyUSB1"));
}

TEST(SerialPortHolder, LockFileNamesARunningProcess) {
  Folder locks;
  const std::vector<fs::path> folders{locks.root / "none", locks.root};
  using communication::serial_platform::lock_holder;
  // No lock file: nobody known.
  EXPECT_EQ(lock_holder("/dev/ttyUSB0", folders), std::nullopt);
  // Qt's lock file: pid, program, host.
  locks.write("LCK..ttyUSB0", std::to_string(::getpid()) + "\nminicom\nhost\n");
  EXPECT_EQ(lock_holder("/dev/ttyUSB0", folders), "process " + std::to_string(::getpid()) + " (minicom)");
  // The UUCP form: the pid alone, padded; the program from /proc.
  locks.write("LCK..pts_3", "      " + std::to_string(::getpid()) + "\n");
  auto holder = lock_holder("/dev/pts/3", folders);
  ASSERT_TRUE(holder);
  EXPECT_TRUE(holder->starts_with("process " + std::to_string(::getpid()))) << *holder;
  // A lock left by a process that has ended, or one that is not a lock file at all.
  locks.write("LCK..ttyUSB1", "2147483646\nminicom\n");
  locks.write("LCK..ttyUSB2", "not a pid\n");
  EXPECT_EQ(lock_holder("/dev/ttyUSB1", folders), std::nullopt);
  EXPECT_EQ(lock_holder("/dev/ttyUSB2", folders), std::nullopt);
  // A port outside /dev/ is locked under its whole path.
  locks.write("LCK.._tmp_unit", std::to_string(::getpid()) + "\nvelmor-dev\nhost\n");
  EXPECT_EQ(lock_holder("/tmp/unit", folders), "process " + std::to_string(::getpid()) + " (velmor-dev)");
}

}  // namespace
