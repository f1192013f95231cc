// The upgrade window against scripted passes: texts per model, the reaction
// to each upgrade event, batch mode, the progress animation and closing.

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QDir>
#include <QImage>
#include <QMessageBox>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "communication/port.h"
#include "support.h"

using namespace velmor_upgrade;
using namespace upgrade_test;

namespace {

// The shared tail of the instructions. It starts with the full stop that ends a model's opening
// sentence, so a test builds the whole expected text as opening plus STEPS.
constexpr char STEPS[] =
    ".\n\nFollow these steps to upgrade:\n\n"
    "1. Start this program (as you obviously already done!)\n\n"
    "2. Unplug your unit if it is powered. Hold down the button (for about 30 s)\n"
    "     until both lamps are turned off.\n\n"
    "3. Connect the USB cable between your computer and the Velmor unit.\n\n"
    "4. Wait a minute (normally less than 20 s) for the upgrade to succeed.\n";

// Ties one real window to a scripted pass. The window deletes itself on close, which turns the
// QPointer null, and the tests take that as the sign that the run has ended. The application
// object is held apart from the window, so its state and exit status can still be read afterwards.
// Tests that loop over cases call TearDown and SetUp themselves; these leave `boxes` and
// `confirmations` as they are, so such loops clear `boxes` by hand.
class UpgradeWindow : public ::testing::Test {
 protected:
  // The QApplication has to exist before the first QWidget is made. Batch mode and the fonts are
  // globals that other tests change, so they are put back here before each window.
  void SetUp() override {
    application();
    pass.reset(false);
    batch_mode = false;
    choose_fonts(false);
    window = new QWidget;
    // Without this attribute close() would only hide the widget, and the waits for window.isNull()
    // would run into their timeouts.
    window->setAttribute(Qt::WA_DeleteOnClose);
    window->setFixedSize(520, 400);
  }

  // The application object goes first, while its window may still exist. A worker can still be
  // blocked in the scripted pass at that point, since release_all comes last, so destroying the
  // application object must not wait for the pass to return.
  void TearDown() override {
    app.reset();
    // Does nothing when the window has already closed: the QPointer is null then, and deleting
    // null is allowed.
    delete window.data();
    pass.release_all();
    batch_mode = false;
  }

  // Builds the window's application object, filling in only the hooks a test left unset.
  // pass.pass() binds to the script state current at this moment, so a test that wants
  // pass.reset(true) has to call it before make.
  void make(int hardware = 7051, int version = 76, Hooks hooks = {}) {
    if (!hooks.pass) hooks.pass = pass.pass();
    // Batch mode keeps its record in the working directory; tests keep theirs to themselves.
    if (hooks.record_file == RECORD_FILE) hooks.record_file = records.filePath(RECORD_FILE).toStdString();
    if (!hooks.show_box)
      hooks.show_box = [this](QWidget*, const QString& title, const QString& text, const QString& details) {
        // The status and bar are copied now because the window may be gone by the time the test
        // looks. A progress of -1 means that there was no bar.
        boxes.push_back({title.toStdString(), text.toStdString(), app->text_status.toStdString(),
                         app->progress ? app->progress->value() : -1, details.toStdString()});
      };
    // Counts the questions and answers with whatever `quit_answer` holds at the time, so a test
    // can change its mind between two attempts to close.
    if (!hooks.confirm_quit)
      hooks.confirm_quit = [this](QWidget*) {
        ++confirmations;
        return quit_answer;
      };
    app = std::make_unique<MyAppVelmorFirmwareUpgrade>(window, hardware, version, std::move(hooks));
  }

  // Finds the label by its Qt object name, and gives null when the window has none of that name.
  QLabel* label(const char* name) const { return window->findChild<QLabel*>(name); }
  // Position in window coordinates, so that widgets with different parents can be compared.
  int at_y(QWidget* w) const { return w->mapTo(window, QPoint(0, 0)).y(); }
  std::string status() const { return app->text_status.toStdString(); }
  // Queues an event just as a worker would. Nothing changes until the event loop runs, so a
  // wait_until has to follow before the effect is checked.
  void post(cmd::Event event) { app->queue->put(std::move(event)); }

  // Brings the window from waiting to upgrading and waits until the bar has moved. A failed ASSERT
  // in here leaves only this helper, not the test that called it.
  void reach_upgrading() {
    post(cmd::Connected{});
    ASSERT_TRUE(wait_until([&] { return status() == TEXT_UPGRADING; }));
    ASSERT_EQ(label("status")->text().toStdString(), TEXT_UPGRADING);
    ASSERT_TRUE(wait_until([&] { return app->progress->value() > 0; })) << "the bar should animate";
  }

  QTemporaryDir records;
  // Becomes null by itself when Qt destroys the widget.
  QPointer<QWidget> window;
  std::unique_ptr<MyAppVelmorFirmwareUpgrade> app;
  ScriptedPass pass;
  std::vector<Box> boxes;
  int confirmations = 0;
  // False keeps the window open, true lets it close.
  bool quit_answer = false;
};

// 7051 and 7044 have titles of their own, while other numbers go into a common wording. 7021 gets
// a proper title although its window shows only an error.
TEST(UpgradeTexts, Titles) {
  struct Case {
    int hardware, version;
    bool batch;
    const char* title;
  } cases[] = {
      {7051, 76, false, "Velmor 7051/7057 firmware upgrade (version 76)"},
      {7044, 3, false, "Velmor 7043 to 7013 firmware upgrade (version 3)"},
      {7013, 12, false, "Velmor 7013 firmware upgrade (version 12)"},
      {7021, 5, false, "Velmor 7021 firmware upgrade (version 5)"},
      {7051, 76, true, "Velmor 7051/7057 (version 76) - BATCH MODE"},
      {7044, 3, true, "Velmor 7043 to 7013 (version 3) - BATCH MODE"},
  };
  for (const auto& c : cases) EXPECT_EQ(window_title(c.hardware, c.version, c.batch), c.title);
}

// The two sizes differ only with `true`, 12 against 14; with `false` both are Times 12. The last
// call leaves the fonts as SetUp chooses them.
TEST(UpgradeTexts, FontsPerPlatform) {
  choose_fonts(true);
  EXPECT_EQ(FONT_NORMAL, (FontDescription{"Default", 12}));
  EXPECT_EQ(FONT_LARGE, (FontDescription{"Default", 14}));
  choose_fonts(false);
  EXPECT_EQ(FONT_NORMAL, (FontDescription{"Times", 12}));
  EXPECT_EQ(FONT_LARGE, (FontDescription{"Times", 12}));
}

// 7013, 7022 and 7043 share one sentence with their number in it; 7044 and 7051 have their own.
TEST_F(UpgradeWindow, InstructionsPerModel) {
  struct Case {
    int hardware;
    const char* opening;
  } cases[] = {
      {7013, "This application upgrades the firmware of your Velmor 7013 (GSM) unit"},
      {7022, "This application upgrades the firmware of your Velmor 7022 (GSM) unit"},
      {7043, "This application upgrades the firmware of your Velmor 7043 (GSM) unit"},
      {7044, "Will convert your GSM 7043 to a Relay 7013 unit"},
      {7051, "This application upgrades the firmware of your Velmor 7051 / 7057 (4G) unit"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hardware);
    // Each case needs a new window and a new script state. With the old state, calls() would go on
    // counting from the case before and could not show that this window started one worker.
    TearDown();
    SetUp();
    make(c.hardware);
    EXPECT_EQ(label("instructions")->text().toStdString(), std::string(c.opening) + STEPS);
    EXPECT_EQ(label("status")->text().toStdString(), TEXT_WAITING_FIRST);
    ASSERT_NE(app->progress, nullptr);
    EXPECT_EQ(app->progress->maximum(), 1000);
    EXPECT_EQ(app->progress->value(), 0);
    EXPECT_EQ(app->progress->orientation(), Qt::Horizontal);
    EXPECT_TRUE(wait_until([&] { return pass.calls() == 1; })) << "one worker per window";
  }
}

// 7057 is refused as a program number although the 7051 texts mention it: the units share the
// program made as 7051.
TEST_F(UpgradeWindow, OtherModelsShowOnlyTheErrorAndStartNoWorker) {
  for (int hardware : {7021, 7057, 0}) {
    SCOPED_TRACE(hardware);
    TearDown();
    SetUp();
    make(hardware);
    auto labels = window->findChildren<QLabel*>();
    ASSERT_EQ(labels.size(), 1);
    EXPECT_EQ(labels[0]->text().toStdString(), TEXT_INVALID_PROGRAM);
    EXPECT_EQ(labels[0]->font().family(), "Times");
    EXPECT_EQ(window->findChild<QProgressBar*>(), nullptr);
    EXPECT_EQ(app->label_status, nullptr);
    // Nothing polls the queue and no pass ever runs.
    post(cmd::Connected{});
    // Time enough for a poll or a worker to show itself. The event still being in the queue
    // afterwards shows that nobody took it.
    run_events_for(300);
    EXPECT_EQ(app->queue->size(), 1u);
    EXPECT_EQ(pass.calls(), 0);
    EXPECT_EQ(app->workers_started(), 0);
  }
}

// The numbers follow from the fixed width of 520: 10 + 500 + 10 for the instructions and the bar,
// 15 + 490 + 15 for the status line.
TEST_F(UpgradeWindow, RowsFontsColoursAndMargins) {
  make();
  window->show();
  // The positions below are read only once the window is visible, when its layout has been
  // applied.
  ASSERT_TRUE(wait_until([&] { return window->isVisible(); }));
  QLabel* instructions = label("instructions");
  QLabel* status = label("status");
  auto at = [&](QWidget* w) { return w->mapTo(window, QPoint(0, 0)); };

  EXPECT_EQ(instructions->font().family(), "Times");
  EXPECT_EQ(status->font().family(), "Times");
  EXPECT_EQ(at(instructions), QPoint(10, 10));
  EXPECT_EQ(instructions->width(), 500);
  EXPECT_EQ(at(status).x(), 15);
  // QRect::bottom() is the last row inside the rectangle, so + 1 gives the first row below it. The
  // two tens are the gaps between the rows.
  EXPECT_EQ(at(status).y(), instructions->geometry().bottom() + 1 + 10 + 10);
  EXPECT_EQ(status->width(), 490);
  EXPECT_EQ(at(app->progress).x(), 10);
  EXPECT_EQ(app->progress->width(), 500);
  EXPECT_GE(app->progress->height() + 20, 30);
  EXPECT_LE(at(app->progress).y() + app->progress->height() + 10, 400) << "all three rows inside the window";

  // Blue text on light grey, as drawn.
  QImage shot = window->grab().toImage();
  // Smoothed letter edges are neither pure blue nor pure grey. So the background must fill more
  // than half of the label, while for the text a single pure blue pixel is enough.
  int grey = 0, blue = 0;
  for (int x = 0; x < status->width(); ++x)
    for (int y = 0; y < status->height(); ++y) {
      QColor c = shot.pixelColor(at(status) + QPoint(x, y));
      // Each comparison adds 1 when the pixel has exactly that colour and 0 otherwise.
      grey += c == QColor("lightgrey");
      blue += c == QColor("blue");
    }
  EXPECT_GT(grey, status->width() * status->height() / 2);
  EXPECT_GT(blue, 0);
}

// One event that ends a run, with the status line, box title and box text it must lead to.
struct FinalCase {
  const char* name;
  cmd::Event event;
  const char* status;
  const char* title;
  const char* text;
};

// Other tests pick their expected texts by position: 1 is the lost cable, 2 the plain failure, 3
// the wrong hardware. A new row belongs at the end, or those indexes have to move with it.
const FinalCase FINAL_CASES[] = {
    {"success", cmd::Succeeded{}, "Success!", "Success", "Your Velmor unit was successfully upgraded to version 76."},
    {"disconnected", cmd::Disconnected{}, "Failed! USB cable was disconnected.", "ERROR",
     "Failed upgrading your Velmor unit!!\n\nUSB cable was disconnected.\nPlease restart this program and try again."},
    {"failed", cmd::FailedPass{}, "Failed!", "ERROR",
     "Failed upgrading your Velmor unit!!\nPlease disconnect the USB cable, restart this program and try again."},
    {"wrong hardware", cmd::FailedPass{commands::Reason::wrong_hardware, "", std::nullopt, false}, "Failed!", "ERROR",
     "Failed upgrading your Velmor unit!!\n\nThis program is not compatible with your unit. Please download "
     "correct upgrade program."},
};

// Posts each event by hand while the scripted pass is still blocked, so the window's reaction is
// tested apart from the worker's own result.
TEST_F(UpgradeWindow, EachFinalEventShowsItsBoxAndEndsTheWindow) {
  for (const auto& c : FINAL_CASES) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    boxes.clear();
    make(7051, 76);
    reach_upgrading();
    post(c.event);
    // A box chosen by Disconnected waits a while for the worker's failure,
    // which none here posts.
    ASSERT_TRUE(wait_until([&] { return window.isNull(); }, 6000)) << "the window is destroyed after OK";
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].title, c.title);
    EXPECT_EQ(boxes[0].text, c.text);
    EXPECT_EQ(boxes[0].status_behind, c.status) << "the new status shows behind the box";
    EXPECT_EQ(boxes[0].progress_behind, 0) << "the bar is stopped and empty";
    // Read after the window is gone, which works because the fixture still owns the application
    // object.
    EXPECT_EQ(app->state(), State::Finished);
    EXPECT_EQ(app->exit_status(), std::holds_alternative<cmd::Succeeded>(c.event) ? 0 : 1) << "0 only after a success";
  }
}

// With both events queued, the box must carry the text of the lost cable, not that of the plain
// failure behind it.
TEST_F(UpgradeWindow, OnlyTheFirstFinalEventCounts) {
  // The order a pass posts them in: the cause first, the worker's failure last.
  struct Case {
    cmd::Event cause;
    const char* text;
  } cases[] = {
      {cmd::Disconnected{}, FINAL_CASES[1].text},
  };
  for (const auto& c : cases) {
    TearDown();
    SetUp();
    boxes.clear();
    make();
    post(cmd::Connected{});
    post(c.cause);
    post(cmd::FailedPass{});
    ASSERT_TRUE(wait_until([&] { return window.isNull(); }));
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].text, c.text);
    // Gives a wrongly shown second box the time to appear before the count is checked again.
    run_events_for(250);
    EXPECT_EQ(boxes.size(), 1u);
    EXPECT_EQ(app->queue->size(), 0u) << "the failure behind it brings the box's details";
    EXPECT_EQ(app->exit_status(), 1);
  }
}

// Each case lists words that must be in the details and words that must not. The last value of a
// FailedPass decides between "has been erased" and "was not changed"; the one before it is the
// unit's model, if known.
TEST_F(UpgradeWindow, FailureDetailsComeFromTheReason) {
  // The box's title and text stay those of the event that chose it; the
  // details say why, the models when they differ, the unit's state and what
  // to do next, from what the worker's failure carries.
  using commands::Reason;
  struct Case {
    bool disconnected;  // false: the worker's failure alone
    // Empty when the worker never reports. The details must then make do with the cable event
    // alone, and so say that the firmware was not changed.
    std::optional<cmd::FailedPass> failed;
    const char* text;
    // Parts of the details, not the whole text, so wording outside them may change freely.
    std::vector<const char*> said;
    std::vector<const char*> not_said;
  } cases[] = {
      {false,
       cmd::FailedPass{Reason::wrong_hardware, "the image is for model 7051, the unit is model 7043", 7043, false},
       FINAL_CASES[3].text,
       {"Why: The firmware in this program is not made for this unit.\n\n"
        "Models: the firmware in this program is for model 7051; this unit is model 7043.",
        "The unit: its firmware was not changed.", "Get the upgrade program made for this unit's model."},
       {"erased", "Trace:", "(the image is for"}},
      // Same model, other revision: the pass's words say what differs.
      {false,
       cmd::FailedPass{Reason::wrong_hardware, "the image is for revision 2, the unit is revision 1", 7051, false},
       FINAL_CASES[3].text,
       {"Why: The firmware in this program is not made for this unit. (the image is for revision 2, the unit is "
        "revision 1)"},
       {"Models:"}},
      {true, cmd::FailedPass{Reason::disconnected, "the converter was disconnected", 7051, true},
       FINAL_CASES[1].text,
       {"Why: The USB cable was pulled out, or the unit lost its connection, during the upgrade.",
        "The unit: its old firmware has been erased, so it stays in its bootloader and does not work until it is "
        "upgraded. Restart this program and connect the unit again"},
       {"Models:", "(the converter was disconnected)"}},
      {false, cmd::FailedPass{Reason::verify, "verify failed at 0x0600", 7051, true}, FINAL_CASES[2].text,
       {"Why: The unit's memory, read back, differs from the new firmware. (verify failed at 0x0600)",
        "its old firmware has been erased"},
       {"Models:"}},
      {false, cmd::FailedPass{Reason::entry, "", std::nullopt, false}, FINAL_CASES[2].text,
       {"Why: The unit did not switch into its programming mode", "The unit: its firmware was not changed."},
       {"Models:", "erased"}},
      // The worker's failure never comes: the box is shown after a while with what the event says.
      {true, std::nullopt, FINAL_CASES[1].text,
       {"Why: The USB cable was pulled out, or the unit lost its connection, during the upgrade.",
        "its firmware was not changed"},
       {"Models:"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.disconnected ? "disconnected " : "") + (c.failed ? std::string(c.failed->detail) : "no failure"));
    TearDown();
    SetUp();
    boxes.clear();
    make(7051, 76);
    // Connected, the cable event and the failure are queued in the order a real pass gives them,
    // since the first final event chooses the box.
    post(cmd::Connected{});
    if (c.disconnected) post(cmd::Disconnected{});
    if (c.failed) post(*c.failed);
    ASSERT_TRUE(wait_until([&] { return window.isNull(); }, 6000));
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].title, "ERROR");
    EXPECT_EQ(boxes[0].text, c.text);
    for (const char* words : c.said) EXPECT_NE(boxes[0].details.find(words), std::string::npos) << words << "\n" << boxes[0].details;
    for (const char* words : c.not_said) EXPECT_EQ(boxes[0].details.find(words), std::string::npos) << words << "\n" << boxes[0].details;
    EXPECT_EQ(app->exit_status(), 1);
  }
  // Where there is a trace file, the details name it.
  const auto details = failure_details(FailureBox::failed, cmd::FailedPass{Reason::erase, "", std::nullopt, false}, 7051, "/logs/debug.txt");
  EXPECT_TRUE(details.endsWith("\n\nTrace: /logs/debug.txt")) << details.toStdString();
}

// The pass runs in the worker's thread and stops at each gate step, so the test can look at the
// window in every state before letting the pass go on.
TEST_F(UpgradeWindow, WaitingReasonShowsUnderTheStatusLineWhileItHolds) {
  // The worker hands the link's reasons on; the scripted pass plays the link.
  struct Gate {
    std::mutex mutex;
    std::condition_variable changed;
    int step = 0;
    void go(int to) {
      std::lock_guard lock(mutex);
      step = to;
      changed.notify_all();
    }
    void wait(int to) {
      std::unique_lock lock(mutex);
      changed.wait(lock, [&] { return step >= to; });
    }
  };
  // Shared with the lambda, so the gate lives on while the worker still uses it, even after the
  // test body has ended.
  auto gate = std::make_shared<Gate>();
  Hooks hooks;
  hooks.pass = [gate](msg::Link& link, cmd::Queue& queue) -> commands::PassResult {
    queue.put(cmd::Waiting{cmd::WaitReason::held});
    gate->wait(1);
    queue.put(cmd::Waiting{cmd::WaitReason::none});
    gate->wait(2);
    queue.put(cmd::Waiting{cmd::WaitReason::permission});
    gate->wait(3);
    queue.put(cmd::Connected{});
    // This and the bootloader info below are left on the link, not posted to the queue. The box at
    // the end must still know from them that erasing had begun and which model the unit is.
    link.events.send(commands::PhaseEntered{commands::Phase::erasing, {}});
    link.bootloader_info = protocol::BootloaderInfo{};
    // Shown as model 7043 in the details, which differs from the program's 7051 and so brings up
    // the "Models:" line.
    link.bootloader_info->hardwareid = 43;
    gate->wait(4);
    return commands::Failure(commands::Reason::verify, "verify failed at 0x0600", 0x600);
  };
  make(7051, 76, hooks);
  // isVisible() is false for every child of a hidden window, so without this `shown` would stay
  // empty.
  window->show();
  QLabel* reason = label("reason");
  ASSERT_NE(reason, nullptr);
  // A hidden label counts as empty text, whatever text it still holds.
  auto shown = [&] { return reason->isVisible() ? reason->text().toStdString() : std::string(); };
  ASSERT_TRUE(wait_until([&] { return !shown().empty(); }));
  EXPECT_EQ(shown(), "Another program is using the converter. Close it, or unplug the unit and plug it in again.");
  EXPECT_EQ(status(), TEXT_WAITING_FIRST) << "the status line keeps its text";
  EXPECT_GT(at_y(reason), at_y(label("status")));
  EXPECT_LT(at_y(reason), at_y(app->progress)) << "right under the status line";
  gate->go(1);
  ASSERT_TRUE(wait_until([&] { return shown().empty(); })) << "gone with its reason";
  gate->go(2);
  ASSERT_TRUE(wait_until([&] { return !shown().empty(); }));
  EXPECT_NE(shown().find("(permission denied)"), std::string::npos) << shown();
  gate->go(3);
  ASSERT_TRUE(wait_until([&] { return status() == TEXT_UPGRADING; }));
  EXPECT_EQ(shown(), "") << "a converter taken ends the wait and its reason";
  // The pass now returns its failure. No cable event was posted, so the box is that of the plain
  // failure.
  gate->go(4);
  ASSERT_TRUE(wait_until([&] { return window.isNull(); }, 5000));
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].text, FINAL_CASES[2].text);
  EXPECT_NE(boxes[0].details.find("this unit is model 7043"), std::string::npos) << boxes[0].details;
  EXPECT_NE(boxes[0].details.find("its old firmware has been erased"), std::string::npos) << boxes[0].details;
}

// Here the result takes the whole way: the pass returns, the worker turns its result into an
// event, and the window shows the box. The single recorded speed also shows that just one pass
// ran.
TEST_F(UpgradeWindow, WorkerEventsDriveTheWindow) {
  // The scripted pass posts cmd::Connected like the driver; the worker posts the
  // result. Speeds per model are what the worker set before the pass.
  struct Case {
    int hardware;
    bool ok;
    int speed;
    const char* title;
  } cases[] = {{7051, true, 115200, "Success"}, {7013, false, 4800, "ERROR"}, {7044, true, 4800, "Success"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hardware);
    TearDown();
    SetUp();
    boxes.clear();
    // Has to come before make, which binds the hook to the current script state.
    pass.reset(true);
    make(c.hardware);
    ASSERT_TRUE(wait_until([&] { return status() == TEXT_UPGRADING; }));
    pass.finish(c.ok);
    ASSERT_TRUE(wait_until([&] { return window.isNull(); }));
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].title, c.title);
    EXPECT_EQ(pass.speeds(), std::vector<int>{c.speed});
  }
}

// Each success shows its box, goes back to waiting and starts another worker. Two successes and
// the failure that ends the run make three workers.
TEST_F(UpgradeWindow, BatchModeProgramsUnitAfterUnitUntilAFailure) {
  batch_mode = true;
  pass.reset(true);
  make(7051, 76);
  for (int unit = 1; unit <= 2; ++unit) {
    SCOPED_TRACE(unit);
    ASSERT_TRUE(wait_until([&] { return status() == TEXT_UPGRADING; }));
    pass.finish(true);
    // The recorder returns at once, so the window has already moved on from the box when the count
    // is seen here.
    ASSERT_TRUE(wait_until([&] { return boxes.size() == static_cast<std::size_t>(unit); }));
    EXPECT_EQ(boxes.back().text,
              "Your Velmor unit was successfully upgraded to version 76.\n\n"
              "Batch mode: Press OK to program next unit.");
    EXPECT_EQ(boxes.back().status_behind, "Success!");
    ASSERT_FALSE(window.isNull());
    // Checked before the event loop runs again: the next pass posts Connected as soon as it
    // starts, and the status would then change to upgrading.
    EXPECT_EQ(status(), TEXT_WAITING_NEXT);
    EXPECT_EQ(app->progress->value(), 0);
    ASSERT_TRUE(wait_until([&] { return pass.calls() == unit + 1; })) << "the next pass starts after OK";
    EXPECT_EQ(app->exit_status(), 0) << "closed now, the last pass was a success";
  }
  // A failure ends batch mode like any other run.
  ASSERT_TRUE(wait_until([&] { return status() == TEXT_UPGRADING; }));
  pass.finish(false);
  ASSERT_TRUE(wait_until([&] { return window.isNull(); }));
  EXPECT_EQ(boxes.back().title, "ERROR");
  EXPECT_EQ(app->workers_started(), 3);
  EXPECT_EQ(app->exit_status(), 1);
}

// A converter as the record sees it: its serial number and nothing else.
class NamedConverter : public communication::Port {
 public:
  explicit NamedConverter(std::string serial) : serial_(std::move(serial)) {}
  bool isconnected() override { return false; }
  bool get_version() override { return false; }
  void set_baudrate(int) override {}
  void set_baudrate_now(int) override {}
  bool write(std::string_view) override { return false; }
  std::string read(std::size_t, double) override { return {}; }
  void release() override {}
  void close() override {}
  // The one answer that matters here: it ends up in the record's converter_serial column.
  std::string serial_number() const override { return serial_; }

 private:
  std::string serial_;
};

// Passes that leave on their link what a real one would: the first unit
// passes, the second fails.
Pass two_units_pass() {
  // Shared and atomic, because copies of the hook must count together and each pass runs in a
  // worker's thread.
  auto calls = std::make_shared<std::atomic<int>>(0);
  return [calls](msg::Link& link, cmd::Queue& queue) {
    const int unit = ++*calls;
    queue.put(cmd::Connected{});
    link.comport = std::make_shared<NamedConverter>("VSIM000" + std::to_string(unit));
    protocol::BootloaderInfo info;
    // The record writes these four as 2.2, 7051, 1 and 0x5440.
    info.version = 0x0202;
    info.hardwareid = 51;
    info.revisionid = 1;
    info.deviceid = 0x5440;
    link.bootloader_info = info;
    if (unit == 1) return commands::PassResult::verified();
    return commands::PassResult(commands::Failure(commands::Reason::verify, "verify failed at 0x0a00", 0xa00));
  };
}

// A file that cannot be opened gives no lines, so the caller's check of the row count fails. Empty
// lines are dropped, so the newline at the end of the file adds no row.
std::vector<std::string> lines_of(const QString& path) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) return {};
  std::vector<std::string> out;
  for (const auto& line : QString::fromUtf8(file.readAll()).split('\n', Qt::SkipEmptyParts))
    out.push_back(line.toStdString());
  return out;
}

TEST_F(UpgradeWindow, BatchModeAppendsOneRecordRowPerPass) {
  QTemporaryDir dir;
  const QString record = dir.filePath("upgrade-record.csv");
  batch_mode = true;
  Hooks hooks;
  hooks.pass = two_units_pass();
  // A full path differs from the default name, so make leaves it alone and the test reads the file
  // it expects.
  hooks.record_file = record.toStdString();
  make(7051, 76, hooks);
  ASSERT_TRUE(wait_until([&] { return window.isNull(); }));
  ASSERT_EQ(boxes.size(), 2u);
  EXPECT_EQ(boxes.back().title, "ERROR");

  const auto rows = lines_of(record);
  // The header, which is written once, and one row for each of the two passes.
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0],
            "time,converter_serial,unit_model,unit_revision,bootloader_version,device_id,image_model,image_version,"
            "result,reason,seconds,mode,chunks_written,reason_code,compare");
  // The part of a row that is known beforehand, up to the comma before the seconds. A success
  // leaves the reason empty, hence its two commas at the end.
  const std::string tails[] = {
      ",VSIM0001,7051,1,2.2,0x5440,7051,76,success,,",
      ",VSIM0002,7051,1,2.2,0x5440,7051,76,failure,verify failed at 0x0a00,",
  };
  // What follows the seconds: mode, chunks written, reason code and an empty compare field, which
  // is why each ends in a comma.
  const std::string codes[] = {",full,0,ok,", ",full,0,verify,"};
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    // Local time with its offset, then the fields, then the seconds.
    EXPECT_TRUE(QRegularExpression(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d[+-]\d\d:\d\d,)")
                    .match(QString::fromStdString(rows[i + 1]))
                    .hasMatch())
        << rows[i + 1];
    EXPECT_NE(rows[i + 1].find(tails[i]), std::string::npos) << rows[i + 1];
    EXPECT_TRUE(rows[i + 1].ends_with(codes[i])) << rows[i + 1];
  }
}

// A record that fails must not hide the result or stop the batch: its own box comes first, and the
// success box follows.
TEST_F(UpgradeWindow, RecordThatCannotBeWrittenIsShownBeforeTheResult) {
  QTemporaryDir dir;  // a folder where the file should be: it cannot be opened for writing
  batch_mode = true;
  Hooks hooks;
  hooks.pass = two_units_pass();
  hooks.record_file = dir.path().toStdString();
  make(7051, 76, hooks);
  // At least two, since the next pass may already have added its box by the time the count is
  // read.
  ASSERT_TRUE(wait_until([&] { return boxes.size() >= 2; }));
  EXPECT_EQ(boxes[0].title, "Upgrade record");
  EXPECT_NE(boxes[0].text.find("The upgrade record could not be written:\ncannot open "), std::string::npos)
      << boxes[0].text;
  EXPECT_EQ(boxes[1].title, "Success");
  batch_mode = false;  // the next pass ends the test
  ASSERT_TRUE(wait_until([&] { return window.isNull(); }));
}

// The bar shows activity, not a share of the work done, so it has to start again from empty for as
// long as the pass runs.
TEST_F(UpgradeWindow, ProgressRunsRoundAgainAfterFull) {
  make();
  reach_upgrading();
  int before = app->progress->value();
  ASSERT_TRUE(wait_until([&] { return app->progress->value() >= before + 5; }));
  // Jumps close to the maximum of 1000, so the test need not sit through a whole round.
  app->progress->setValue(996);
  // wait_until looks only about every 10 ms, so the bar has to rest at full long enough to be seen
  // there.
  ASSERT_TRUE(wait_until([&] { return app->progress->value() == 1000; }, 1000)) << "reaches full";
  ASSERT_TRUE(wait_until([&] { return app->progress->value() < 50; }, 1000)) << "starts again from empty";
}

// The pass never posts Connected here, so the window is still waiting for a unit and may close
// without a question.
TEST_F(UpgradeWindow, ClosingBeforeTheUpgradeEndsAtOnce) {
  make();
  window->show();
  EXPECT_TRUE(window->close());
  // Qt puts off the deletion of a closed window; wait_until delivers it, and only then does the
  // pointer become null.
  ASSERT_TRUE(wait_until([&] { return window.isNull(); }));
  EXPECT_EQ(confirmations, 0);
  EXPECT_EQ(app->exit_status(), 1) << "nothing was upgraded";
}

TEST_F(UpgradeWindow, ClosingDuringTheUpgradeAsksFirst) {
  make();
  window->show();
  reach_upgrading();
  quit_answer = false;
  // close() returns false when the window refuses the close event, here because the answer was to
  // stay.
  EXPECT_FALSE(window->close());
  EXPECT_EQ(confirmations, 1);
  ASSERT_FALSE(window.isNull());
  EXPECT_EQ(status(), TEXT_UPGRADING) << "the upgrade goes on";
  quit_answer = true;
  EXPECT_TRUE(window->close());
  // An earlier "no" is not remembered: every attempt asks again.
  EXPECT_EQ(confirmations, 2);
  EXPECT_TRUE(wait_until([&] { return window.isNull(); }));
  EXPECT_EQ(app->exit_status(), 1) << "a quit during a pass";
}

// The real message box runs its own event loop and holds up the window's code until it is
// answered, so it is inspected and confirmed from a timer that fires inside that loop.
TEST_F(UpgradeWindow, DefaultBoxIsAModalInformationBoxWithOk) {
  Hooks hooks;
  hooks.show_box = show_information_box;
  make(7051, 76, hooks);
  window->show();
  struct Seen {
    bool found = false, modal = false, only_ok = false;
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    std::string title, text, status, details;
  };
  auto seen = std::make_shared<Seen>();
  // Tries again every 20 ms until a message box is up. It captures locals by reference, itself
  // included, so the test must not return while a retry is pending.
  std::function<void()> look = [&, seen] {
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    if (!box) {
      QTimer::singleShot(20, look);
      return;
    }
    seen->found = true;
    seen->modal = box->isModal();
    seen->icon = box->icon();
    // OK is its one standard button; beside it only Qt's "Show Details..." of a failure.
    seen->only_ok = box->standardButtons() == QMessageBox::Ok &&
                    box->buttons().size() == (box->detailedText().isEmpty() ? 1 : 2);
    seen->details = box->detailedText().toStdString();
    seen->title = box->windowTitle().toStdString();
    seen->text = box->text().toStdString();
    seen->status = label("status")->text().toStdString();
    // Comes last, because the click closes the box and lets the window go, after which neither
    // could be read.
    box->button(QMessageBox::Ok)->click();
  };
  QTimer::singleShot(20, look);
  post(cmd::Connected{});
  post(cmd::FailedPass{});
  ASSERT_TRUE(wait_until([&] { return window.isNull(); }, 5000));
  ASSERT_TRUE(seen->found);
  EXPECT_TRUE(seen->modal);
  EXPECT_EQ(seen->icon, QMessageBox::Information);
  EXPECT_TRUE(seen->only_ok);
  EXPECT_EQ(seen->title, "ERROR");
  EXPECT_EQ(seen->text, FINAL_CASES[2].text);
  EXPECT_EQ(seen->status, "Failed!");
  EXPECT_TRUE(seen->details.starts_with("Why: ")) << seen->details;
}

// Only the box and the pictures come from the demo hooks. The pass must still be the scripted one,
// which make puts in when that hook is empty, or finish would have no effect.
TEST_F(UpgradeWindow, DemoHooksPictureTheThreeStatesAndConfirmTheBox) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  pass.reset(true);
  make(7051, 76, demo_hooks(dir.path(), false));
  window->show();
  // The pass may finish only after this picture exists, or the window would leave the upgrading
  // state before it was taken.
  ASSERT_TRUE(wait_until([&] { return QFile::exists(dir.filePath("2-upgrading.png")); }, 6000));
  pass.finish(true);
  ASSERT_TRUE(wait_until([&] { return window.isNull(); }, 6000)) << "the final box confirms itself";
  for (const char* name : {"1-waiting.png", "2-upgrading.png", "3-final.png"}) {
    QImage picture(dir.filePath(name));
    // 520 is the fixed width from SetUp. A file that is missing or cannot be read loads as an
    // empty image of width 0 and fails here.
    EXPECT_EQ(picture.width(), 520) << name;
    EXPECT_GE(picture.height(), 400) << name;
  }
}

}  // namespace
