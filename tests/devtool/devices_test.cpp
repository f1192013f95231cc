// The converter listing and the wait that says why a present converter
// cannot be taken, against the simulated unit; and the record's CSV form.

#include <gtest/gtest.h>

#include <fstream>

#include "bootloader/msg.h"
#include "bootloader/record.h"
#include "communication/hid_access.h"
#include "communication/hid_descriptor.h"
#include "communication/usbhid.h"
#include "sim/unit.h"
#include "tests/platform/temp_dir.h"
#include "tools/dev/devices.h"
#include "util/clock.h"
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
  EXPECT_NE(text.find("serial VSIM0002  can open: yes  held by another program: yes (if no other program is using "
                      "it, unplug the converter and plug it in again)\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("Serial ports:\n  /dev/ttyUSB0  FT232R USB UART  USB VID:PID=0403:6001 SER=A1\n"),
            std::string::npos)
      << text;

  held_unit.unplug();
  free_unit.unplug();
  EXPECT_NE(devtool::devices_text(devtool::probe_converters(*access), {}).find("Converters (USB 04d8:1b6e):\n  none\n"),
            std::string::npos);
}

// Waits for a converter that another program holds until the wait has said
// COUNT notices, then lets the other program's claim go; what was said. The
// wait must then claim that converter. The claim is let go from the notice
// itself, before the wait tries again, so what was said does not depend on
// how fast either side runs; the wait's pauses go by a test clock.
std::vector<std::string> wait_on_a_held_converter(std::size_t count) {
  trace::Capture quiet_trace;
  sim::UnitConfig cfg;
  sim::Unit unit(cfg);
  EXPECT_TRUE(unit.hold_cookie(OTHER));
  communication::set_hid_access(unit.hid_access());
  msg::Link link;
  link.clock = std::make_shared<util::TestClock>();
  std::vector<std::string> notices;
  link.events.on<commands::Notice>([&](const commands::Notice& n) {
    notices.emplace_back(n.text);
    if (notices.size() == count) unit.release_cookie();
  });
  EXPECT_TRUE(msg::open(link, {.notice = [&](std::string_view text) { link.events.send(commands::Notice{std::string(text)}); }}));
  msg::close(link);
  communication::set_hid_access(nullptr);
  EXPECT_EQ(link.converter_serial(), cfg.serial);
  return notices;
}

TEST(Devices, WaitSaysHowToQuitThenOnceThatAnotherProgramHoldsTheConverter) {
  const auto notices = wait_on_a_held_converter(2);
  ASSERT_EQ(notices.size(), 2u);
  EXPECT_EQ(notices[0], "Waiting for a converter (q quits).");
  EXPECT_NE(notices[1].find("is held by another program; waiting until it lets go."), std::string::npos) << notices[1];
}

TEST(Devices, WaitSaysWhatToDoWhenTheClaimKeepsBeingRefused) {
  const auto notices = wait_on_a_held_converter(3);
  ASSERT_EQ(notices.size(), 3u);
  EXPECT_NE(notices[1].find("held by another program"), std::string::npos) << notices[1];
  EXPECT_NE(notices[2].find("unplug the converter and plug it in again"), std::string::npos) << notices[2];
}

// Report descriptors: the converter's own, and the ones that are not it.
TEST(Devices, ReportDescriptorShowsNumberedOrShortReports) {
  // Usage page FF00, usage 1, application collection, 8-bit fields.
  const std::vector<std::uint8_t> head = {0x06, 0x00, 0xFF, 0x09, 0x01, 0xA1, 0x01, 0x75, 0x08};
  auto with = [&](std::vector<std::uint8_t> items) {
    auto d = head;
    d.insert(d.end(), items.begin(), items.end());
    d.push_back(0xC0);
    return d;
  };
  struct Case {
    const char* what;
    std::vector<std::uint8_t> descriptor;
    bool parsed;
    bool numbered;
    std::size_t input_bytes;
  };
  const std::vector<Case> cases = {
      {"the converter: 64 in, 64 out", with({0x95, 0x40, 0x81, 0x02, 0x95, 0x40, 0x91, 0x02}), true, false, 64},
      {"numbered", with({0x85, 0x01, 0x95, 0x40, 0x81, 0x02}), true, true, 64},
      {"short input, long output", with({0x95, 0x20, 0x81, 0x02, 0x95, 0x40, 0x91, 0x02}), true, false, 32},
      // Two fields of one report add up; a pushed size comes back after the pop.
      {"two fields and push/pop",
       with({0xA4, 0x75, 0x10, 0x95, 0x10, 0x81, 0x02, 0xB4, 0x95, 0x20, 0x81, 0x02}), true, false, 64},
      {"a two-byte count", with({0x96, 0x40, 0x00, 0x81, 0x02}), true, false, 64},
      {"a long item skipped", with({0xFE, 0x02, 0x10, 0xAA, 0xBB, 0x95, 0x40, 0x81, 0x02}), true, false, 64},
      {"ends inside an item", {0x06, 0x00}, false, false, 0},
      {"ends inside a long item", {0xFE, 0x05, 0x10, 0x01}, false, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto layout = communication::parse_report_descriptor(c.descriptor);
    ASSERT_EQ(layout.has_value(), c.parsed);
    if (!layout) continue;
    EXPECT_EQ(layout->numbered, c.numbered);
    EXPECT_EQ(layout->input_bytes, c.input_bytes);
    EXPECT_EQ(communication::layout_warnings(*layout).size(),
              std::size_t{c.numbered} + std::size_t{c.input_bytes < 64});
  }

  // The listing: the length with --verbose, the warning either way.
  devtool::ConverterState c;
  c.device = {"/dev/hidraw3", "S1"};
  c.can_open = c.answered = true;
  c.descriptor = cases[2].descriptor;
  for (bool verbose : {false, true}) {
    const auto text = devtool::devices_text({c}, {}, verbose, "hidapi 0.15.0");
    EXPECT_EQ(text.find("report descriptor: 18 bytes") != std::string::npos, verbose) << text;
    EXPECT_EQ(text.find("USB access: hidapi 0.15.0") != std::string::npos, verbose) << text;
    EXPECT_NE(text.find("warning: its input reports are 32 bytes"), std::string::npos) << text;
  }
  c.descriptor.reset();
  c.descriptor_error = "hidapi 0.13.1 cannot read report descriptors (0.14 and later can)";
  EXPECT_NE(devtool::devices_text({c}, {}, true).find("report descriptor: unknown (hidapi 0.13.1 cannot read"),
            std::string::npos);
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
  EXPECT_EQ(text(dir.file("new.csv")), record::header_line() + ",,,,,,,,success,,,fast,2,,\n");
}

}  // namespace
