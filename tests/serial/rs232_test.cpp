// The serial port against the fake backend: which port it chooses and how it
// lists them, what a failed open leaves behind, and what reaches the device.

#include <gtest/gtest.h>

#include <algorithm>

#include "communication/rs232.h"
#include "tests/serial/fake_serial.h"
#include "util/clock.h"
#include "util/trace.h"

namespace {

using communication::Rs232;
using communication::SerialPortInfo;

const std::string STARS(80, '*');
const std::string FTDI_USB = "USB VID:PID=0403:6001 SER=A601";

struct ChoiceCase {
  const char* name;
  std::vector<SerialPortInfo> ports;
  std::string named;   // the port asked for, if any
  std::string chosen;  // empty: none
};

class PortChoice : public testing::TestWithParam<ChoiceCase> {};

TEST_P(PortChoice, ChoosesByHardwareIdOrNameInSortedOrder) {
  const ChoiceCase& c = GetParam();
  auto access = std::make_shared<test::FakeSerialAccess>();
  access->ports = c.ports;
  trace::Capture trace;
  Rs232::Opened opened = Rs232::open(c.named, access);

  if (c.chosen.empty()) {
    EXPECT_EQ(opened.port, nullptr);
    EXPECT_TRUE(access->opened.empty());
    EXPECT_TRUE(trace.contains("\nUsing port:  \n"));
    EXPECT_FALSE(trace.contains("---USING--->"));
    return;
  }
  ASSERT_NE(opened.port, nullptr) << opened.error;
  EXPECT_EQ(opened.port->device_name(), c.chosen);
  ASSERT_EQ(access->opened.size(), 1u);
  EXPECT_EQ(access->opened[0].first, c.chosen);
  EXPECT_TRUE(trace.contains("---USING---> " + c.chosen + " ")) << trace.text();
  EXPECT_TRUE(trace.contains("\nUsing port:  " + c.chosen + "\n" + STARS + "\n"));
  // Every port is listed, the chosen one once.
  for (const auto& p : c.ports) EXPECT_TRUE(trace.contains(" " + p.device + " ")) << p.device;
}

INSTANTIATE_TEST_SUITE_P(
    Rs232, PortChoice,
    testing::Values(
        ChoiceCase{"NumbersCompareByValue",
                   {{"COM10", "USB Serial Port", FTDI_USB}, {"COM2", "USB Serial Port", FTDI_USB}, {"COM1", "n/a", "n/a"}},
                   "",
                   "COM2"},
        ChoiceCase{"UsbIdsAnywhereInTheId",
                   {{"/dev/ttyUSB0", "Prolific", "USB VID:PID=067B:2303"},
                    {"/dev/ttyUSB1", "FT232R USB UART", "xx 0403:6001 yy"}},
                   "",
                   "/dev/ttyUSB1"},
        ChoiceCase{"WindowsIdOnlyWhole",
                   {{"COM3", "USB Serial Port", "FTDIBUS\\COMPORT&VID_0403&PID_6001\\0000"},
                    {"COM4", "USB Serial Port", "FTDIBUS\\COMPORT&VID_0403&PID_6001"}},
                   "",
                   "COM4"},
        ChoiceCase{"OtherAdaptersOnly",
                   {{"/dev/ttyS0", "n/a", "n/a"}, {"/dev/ttyUSB0", "Prolific", "USB VID:PID=067B:2303"}},
                   "",
                   ""},
        ChoiceCase{"NoPortsAtAll", {}, "", ""},
        ChoiceCase{"NamedPortWinsOverTheAdapter",
                   {{"/dev/ttyUSB0", "FT232R USB UART", FTDI_USB}, {"/dev/ttyUSB1", "Prolific", "n/a"}},
                   "/dev/ttyUSB1",
                   "/dev/ttyUSB1"},
        ChoiceCase{"NamedPortTheSystemDoesNotList", {{"/dev/ttyS0", "n/a", "n/a"}}, "/dev/pts/7", "/dev/pts/7"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Rs232, ListingRowsAndTheSecondAdapter) {
  auto access = std::make_shared<test::FakeSerialAccess>();
  access->ports = {{"COM10", "USB Serial Port", "FTDIBUS\\COMPORT&VID_0403&PID_6001"},
                   {"COM2", "USB Serial Port", FTDI_USB},
                   {"COM1", "Communications Port", "ACPI\\PNP0501"}};
  trace::Capture trace;
  ASSERT_NE(Rs232::open({}, access).port, nullptr);
  EXPECT_EQ(trace.text(), STARS + "\n" +
                              "Comports found on this computer:\n\n"
                              "             COM1  Communications Port 'ACPI\\PNP0501'\n"
                              "---USING---> COM2  USB Serial Port\n"
                              "             COM10 USB Serial Port 'FTDIBUS\\COMPORT&VID_0403&PID_6001'\n"
                              "\n"
                              "Using port:  COM2\n" +
                              STARS + "\n" + "rs232: DTR on, RTS on\n");
}

// Each system has its own default for the modem lines: both are raised
// after every open, and a refusal is said but does not fail the open.
TEST(Rs232, OpensAt4800WithEveryFlowControlOffAndBothModemLinesRaised) {
  for (bool refused : {false, true}) {
    auto access = std::make_shared<test::FakeSerialAccess>();
    access->ports = {{"COM5", "USB Serial Port", FTDI_USB}};
    access->state->refuse_modem_lines = refused;
    trace::Capture trace;
    auto opened = Rs232::open({}, access);
    ASSERT_NE(opened.port, nullptr);
    ASSERT_EQ(access->opened.size(), 1u);
    const auto& s = access->opened[0].second;
    EXPECT_EQ(s.baudrate, 4800);
    EXPECT_FALSE(s.rtscts || s.xonxoff || s.dsrdtr);
    EXPECT_EQ(opened.port->read_timeout(), 1.0);
    EXPECT_EQ(access->state->modem_lines, (std::vector<std::pair<bool, bool>>{{true, true}}));
    EXPECT_TRUE(trace.contains(refused ? "rs232: DTR on, RTS on refused: fake: lines refused\n"
                                       : "rs232: DTR on, RTS on\n"))
        << trace.text();
  }
}

TEST(Rs232, FailedOpenIsAResultWithTheIoErrorLines) {
  struct Case {
    std::vector<SerialPortInfo> ports;
    std::string refusal;
    std::string error;
  };
  const Case cases[] = {
      {{{"COM5", "USB Serial Port", FTDI_USB}}, "COM5: Permission denied", "COM5: Permission denied"},
      {{{"COM1", "n/a", "n/a"}}, "", "no FTDI adapter (USB id 0403:6001) found"},
  };
  for (const Case& c : cases) {
    auto access = std::make_shared<test::FakeSerialAccess>();
    access->ports = c.ports;
    access->refusal = c.refusal;
    trace::Capture trace;
    Rs232::Opened opened = Rs232::open({}, access);
    EXPECT_EQ(opened.port, nullptr);
    EXPECT_EQ(opened.error, c.error);
    const std::string text = trace.text();
    EXPECT_EQ(text.substr(text.rfind(STARS) + STARS.size()), "\nI/O Error:  " + c.error + "\n\n");
  }
}

struct Opened {
  std::shared_ptr<test::FakeSerialAccess> access = std::make_shared<test::FakeSerialAccess>();
  std::unique_ptr<Rs232> port;
  // The port's pauses and time limits go by it: they cost nothing, and a
  // test reads from it how long they were.
  std::shared_ptr<util::TestClock> clock = std::make_shared<util::TestClock>();
  test::FakeSerialState& device() { return *access->state; }

  Opened() {
    access->ports = {{"/dev/ttyUSB0", "FT232R USB UART", FTDI_USB}};
    trace::Capture quiet;
    port = Rs232::open({}, access, {}, clock).port;
  }
};

TEST(Rs232, OperationsWithoutAConverterCauseNoTraffic) {
  Opened o;
  ASSERT_NE(o.port, nullptr);
  trace::Capture trace;
  EXPECT_FALSE(o.port->get_version());
  EXPECT_TRUE(o.port->isconnected());
  o.port->release();
  o.port->write("");
  EXPECT_EQ(o.device().calls, 0);
  EXPECT_EQ(trace.text(), "");
}

TEST(Rs232, SpeedChangesTraceAndReachTheDevice) {
  Opened o;
  trace::Capture trace;
  o.port->set_baudrate_now(250000);
  double start = o.clock->skipped();
  o.port->set_baudrate(115200);
  EXPECT_GE(o.clock->skipped() - start, 0.1);
  EXPECT_EQ(o.device().baudrates, (std::vector<int>{250000, 115200}));
  EXPECT_EQ(trace.text(), "rs232_baud:250000\nrs232_baud:115200\n");
}

TEST(Rs232, ReadTimeLimitStaysWithThePort) {
  Opened o;
  o.device().incoming = "abcdef";
  EXPECT_EQ(o.port->read(4, 0), "abcd");
  EXPECT_EQ(o.port->read_timeout(), 0.0);
  EXPECT_EQ(o.port->read(10, 0.25), "ef");
  EXPECT_EQ(o.device().read_timeouts, (std::vector<double>{0.0, 0.25}));
  EXPECT_EQ(o.port->read_timeout(), 0.25);
}

// A device that vanished must not look connected, and a caller that keeps
// polling must neither spin nor reach the device again.
TEST(Rs232, LostDeviceIsReportedOnceAndNoLongerUsed) {
  Opened o;
  o.port->write("before");
  o.device().gone = true;
  trace::Capture trace;
  EXPECT_EQ(o.port->read(10, 0.01), "");
  EXPECT_FALSE(o.port->isconnected());
  EXPECT_TRUE(trace.contains("rs232.read: fake: device unplugged\n"));
  EXPECT_TRUE(trace.contains("/dev/ttyUSB0 is gone"));

  int calls = o.device().calls;
  double start = o.clock->skipped();
  EXPECT_EQ(o.port->read(10, 0.05), "");
  EXPECT_GE(o.clock->skipped() - start, 0.05);
  o.port->write("after");
  o.port->set_baudrate_now(4800);
  EXPECT_EQ(o.device().calls, calls);
  EXPECT_EQ(o.device().written, "before");
  o.port->close();
  EXPECT_FALSE(o.port->isconnected());
}

// Newer Qt versions read a hung-up device as "nothing, no error", at once.
// The port must then ask the system, and while the device is still there,
// sit out the rest of the time limit so that a polling caller cannot spin.
TEST(Rs232, AReadBackAtOnceWithNothingAsksWhetherTheDeviceHungUp) {
  for (bool hung_up : {false, true}) {
    auto access = std::make_shared<test::FakeSerialAccess>();
    access->ports = {{"/dev/ttyUSB0", "FT232R USB UART", FTDI_USB}};
    auto clock = std::make_shared<util::TestClock>();
    trace::Capture trace;
    auto port = Rs232::open({}, access, {}, clock).port;
    ASSERT_NE(port, nullptr);
    access->state->hung_up = hung_up;
    for (int i = 0; i < 3; ++i) EXPECT_EQ(port->read(1, 0.2), "");
    EXPECT_EQ(port->isconnected(), !hung_up);
    EXPECT_EQ(trace.contains("/dev/ttyUSB0 is gone"), hung_up);
    // Once found gone, the device is asked nothing more.
    EXPECT_EQ(access->state->read_timeouts.size(), hung_up ? 1u : 3u);
    // Each read that waits costs its time limit, on the port's clock; the
    // one that finds the device gone ends at once.
    EXPECT_NEAR(clock->skipped(), hung_up ? 0.4 : 0.6, 0.05);
  }
}

TEST(Rs232, DeviceNamesSortWithNumbersByValue) {
  std::vector<std::string> names{"COM10", "/dev/ttyUSB10", "COM2", "/dev/ttyS0", "/dev/ttyUSB9", "COM1", "COM01"};
  std::stable_sort(names.begin(), names.end(), communication::device_name_less);
  EXPECT_EQ(names, (std::vector<std::string>{"/dev/ttyS0", "/dev/ttyUSB9", "/dev/ttyUSB10", "COM01", "COM1", "COM2",
                                             "COM10"}));
}

TEST(Rs232, HardwareIdTexts) {
  using communication::usb_hardware_id;
  EXPECT_EQ(usb_hardware_id({0x0403, 0x6001, "A601", "1-1.2:1.0"}), "USB VID:PID=0403:6001 SER=A601 LOCATION=1-1.2:1.0");
  EXPECT_EQ(usb_hardware_id({0x67b, 0x2303, "", ""}), "USB VID:PID=067B:2303");
  EXPECT_EQ(communication::ftdibus_hardware_id(0x0403, 0x6001), communication::FTDI_WINDOWS_HWID);
  EXPECT_TRUE(communication::is_ftdi_adapter(usb_hardware_id({0x0403, 0x6001, "", ""})));
  EXPECT_FALSE(communication::is_ftdi_adapter(usb_hardware_id({0x0403, 0x6010, "", ""})));
}

}  // namespace
