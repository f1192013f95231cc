// The converter listing and the wait that says why a present converter
// cannot be taken, against the simulated unit; and the record's CSV form.

#include <gtest/gtest.h>

#include <fstream>
#include <future>

#include "bootloader/msg.h"
#include "bootloader/record.h"
#include "communication/hid_access.h"
#include "communication/usbhid.h"
#include "sim/unit.h"
#include "tests/platform/temp_dir.h"
#include "tools/dev/devices.h"
#include "util/trace.h"

namespace {

constexpr sim::Cookie OTHER{9, 8, 7, 6};

TEST(Devices, ListsEachConverterWithWhetherItIsFreeAndGivesItBack) {
  sim::UnitConfig a, b;
  a.serial = "VSIM0001";
  b.serial = "VSIM0002";
  sim::Unit free_unit(a), held_unit(b);
  ASSERT_TRUE(held_unit.hold_cookie(OTHER));
  auto access = sim::hid_access({&free_unit, &held_unit});

  const auto found = devtool::probe_converters(*access);
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0].device.serial, "VSIM0001");
  EXPECT_TRUE(found[0].can_open && found[0].answered);
  EXPECT_FALSE(found[0].held);
  EXPECT_TRUE(found[1].held);
  // The listing took the free converter for a moment only, and left the held one alone.
  EXPECT_FALSE(free_unit.cookie_holder());
  EXPECT_EQ(held_unit.cookie_holder(), OTHER);

  const auto text = devtool::devices_text(found, {{"/dev/ttyUSB0", "FT232R USB UART", "USB VID:PID=0403:6001 SER=A1"}});
  EXPECT_NE(text.find("serial VSIM0001  can open: yes  held by another program: no\n"), std::string::npos) << text;
  EXPECT_NE(text.find("serial VSIM0002  can open: yes  held by another program: yes\n"), std::string::npos) << text;
  EXPECT_NE(text.find("Serial ports:\n  /dev/ttyUSB0  FT232R USB UART  USB VID:PID=0403:6001 SER=A1\n"),
            std::string::npos)
      << text;

  held_unit.unplug();
  free_unit.unplug();
  EXPECT_NE(devtool::devices_text(devtool::probe_converters(*access), {}).find("Converters (USB 04d8:1b6e):\n  none\n"),
            std::string::npos);
}

TEST(Devices, WaitSaysOnceThatAnotherProgramHoldsTheConverter) {
  trace::Capture quiet_trace;
  sim::UnitConfig cfg;
  sim::Unit unit(cfg);
  ASSERT_TRUE(unit.hold_cookie(OTHER));
  communication::set_hid_access(unit.hid_access());
  msg::Link link;
  std::vector<std::string> notices;
  std::promise<void> said;
  link.on_notice = [&](std::string_view text) {
    notices.emplace_back(text);
    if (notices.size() == 1) said.set_value();
  };
  auto waiting = std::async(std::launch::async, [&] { return msg::init(link); });
  ASSERT_EQ(said.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  unit.release_cookie();
  ASSERT_EQ(waiting.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_TRUE(waiting.get());
  msg::close(link);
  communication::set_hid_access(nullptr);
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_NE(notices[0].find("is held by another program; waiting until it lets go."), std::string::npos) << notices[0];
  EXPECT_EQ(link.converter_serial, cfg.serial);
}

TEST(Record, FieldsAreQuotedOnlyWhereCsvNeedsIt) {
  EXPECT_EQ(record::csv_line({"plain", "a,b", "say \"hi\"", "two\nlines", ""}),
            "plain,\"a,b\",\"say \"\"hi\"\"\",\"two\nlines\",\n");
}

// A record file begun by an earlier version, before the pass mode and the
// chunks written were columns, keeps rows as wide as its header; a new file
// gets the whole header and whole rows.
TEST(Record, RowsKeepTheWidthOfTheHeaderAlreadyInTheFile) {
  testing_platform::TempDir dir;
  record::Row row;
  row.result = "success";
  row.mode = "fast";
  row.chunks_written = "2";
  const std::string earlier =
      "time,converter_serial,unit_model,unit_revision,bootloader_version,device_id,image_model,image_version,"
      "result,reason,seconds\r\n";
  {
    std::ofstream(dir.file("old.csv"), std::ios::binary) << earlier;
  }
  ASSERT_FALSE(record::append(dir.file("old.csv"), row));
  ASSERT_FALSE(record::append(dir.file("new.csv"), row));
  auto text = [](const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  EXPECT_EQ(text(dir.file("old.csv")), earlier + ",,,,,,,,success,,\n");
  EXPECT_EQ(text(dir.file("new.csv")), record::header_line() + ",,,,,,,,success,,,fast,2\n");
}

}  // namespace
