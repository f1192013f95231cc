// Where a Linux serial port's USB adapter sits, from its sysfs device path.

#include <gtest/gtest.h>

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
