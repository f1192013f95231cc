// The window with the real worker and drivers against the simulated unit.

#include <gtest/gtest.h>

#include <algorithm>

#include "communication/hid_access.h"
#include "firmware/prog.h"
#include "image/image.h"
#include "sim/unit.h"
#include "support.h"

using namespace velmor_upgrade;
using namespace upgrade_test;

namespace {

// Runs the whole upgrade twice, once on a unit of the matching model and once on another model.
// Each round puts a fresh simulated unit behind the global HID access, opens the window with the
// real pass and waits until the window has closed itself. The recorded message box and the unit's
// flash then show the outcome: either the full application image or nothing written.
TEST(UpgradeEndToEnd, PassAgainstTheSimulatedUnit) {
  struct Case {
    int hardware_id;
    const char* title;
    const char* text;
    bool written;
    const char* details;  // behind "Show Details...", from the worker's ERROR
  } cases[] = {
      {51, "Success", "Your Velmor unit was successfully upgraded to version 76.", true, ""},
      {43, "ERROR",
       "Failed upgrading your Velmor unit!!\n\nThis program is not compatible with your unit. Please download "
       "correct upgrade program.",
       false, "Models: the firmware in this program is for model 7051; this unit is model 7043.\n\nThe unit: its "
              "firmware was not changed."},
  };
  application();
  // The expected texts below spell out this model and version, so other firmware data stops the
  // test here.
  ASSERT_EQ(prog::hw, 7051);
  ASSERT_EQ(prog::ver, 76);
  const auto image = image::convert_dict_to_memory(prog::prog()).memory;

  for (const auto& c : cases) {
    SCOPED_TRACE(c.hardware_id);
    sim::UnitConfig config;
    config.hardware_id = c.hardware_id;
    sim::Unit unit(config);
    // Must be in place before the window is created, as its worker looks for the converter through
    // this access.
    communication::set_hid_access(unit.hid_access());

    // Closing deletes the widget and the QPointer turns null, which is how the wait below notices
    // the end.
    QPointer<QWidget> window = new QWidget;
    window->setAttribute(Qt::WA_DeleteOnClose);
    std::vector<Box> boxes;
    Hooks hooks;  // the real pass
    // Records the box instead of showing it, so nothing waits for a click.
    hooks.show_box = [&](QWidget*, const QString& title, const QString& text, const QString& details) {
      boxes.push_back({title.toStdString(), text.toStdString(), {}, -1, details.toStdString()});
    };
    MyAppVelmorFirmwareUpgrade app(window, prog::hw, prog::ver, hooks);
    ASSERT_TRUE(wait_until([&] { return app.text_status == TEXT_UPGRADING; }, 10000));
    ASSERT_TRUE(wait_until([&] { return window.isNull(); }, 90000));
    // The worker's last event was the one the window took, or the ERROR
    // whose details a failure box shows: the port is closed by then.
    communication::set_hid_access(nullptr);

    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].title, c.title);
    EXPECT_EQ(boxes[0].text, c.text);
    // The success row has empty details, which match any text.
    EXPECT_NE(boxes[0].details.find(c.details), std::string::npos) << boxes[0].details;

    auto flash = unit.flash();
    // APP_END is the last address of the application, hence the added one for an exclusive end.
    auto from = flash.begin() + image::APP_START, to = flash.begin() + image::APP_END + 1;
    if (c.written) {
      auto diff = std::mismatch(from, to, image.begin() + image::APP_START);
      EXPECT_EQ(diff.first, to) << "first difference at 0x" << std::hex << (diff.first - flash.begin());
    } else {
      EXPECT_TRUE(std::all_of(from, to, [](auto b) { return b == image::ERASED; })) << "nothing written";
    }
  }
}

}  // namespace
