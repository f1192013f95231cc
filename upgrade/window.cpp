// The window controller: instructions per model, the status line, the
// progress animation and the reaction to upgrade events.

#include <QCloseEvent>
#include <QEvent>
#include <QFontDatabase>
#include <QFontMetrics>
#include <QLabel>
#include <QMessageBox>
#include <QProgressBar>
#include <QTimer>
#include <QVBoxLayout>

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>

#include "bootloader/msg.h"
#include "upgrade/velmor_upgrade.h"
#include "util/trace.h"

namespace velmor_upgrade {

FontDescription FONT_NORMAL{"Times", 12};
FontDescription FONT_LARGE{"Times", 12};
bool batch_mode = false;

namespace {

constexpr int POLL_MS = 100;
constexpr int ANIMATION_MS = 15;
constexpr int PROGRESS_MAXIMUM = 1000;
// How many polls a failure box waits for the worker's ERROR behind its event.
constexpr int PENDING_POLLS = 30;

constexpr int WIDTH = 520;

constexpr char UPGRADES_YOUR[] = "This application upgrades the firmware of your";

// The window has a fixed width, and the texts are laid out line by line for
// the fonts of Windows and macOS, where they fit. Where the platform puts a
// wider face in place of the font asked for, the font is made just small
// enough that no line is cut off at the window's edge.
QFont fitting_font(const FontDescription& description, const QStringList& texts, int width) {
  QFont font = to_qfont(description);
  auto widest = [&] {
    QFontMetrics metrics(font);
    int w = 0;
    for (const auto& text : texts)
      for (const auto& line : text.split('\n')) w = std::max(w, metrics.horizontalAdvance(line));
    return w;
  };
  const double asked = font.pointSizeF();
  while (widest() > width && font.pointSizeF() > 6) font.setPointSizeF(font.pointSizeF() - 0.5);
  if (font.pointSizeF() != asked)
    trace::print("Font {} {} is too wide for the window here; using {} points.", description.family,
                 description.size, font.pointSizeF());
  return font;
}

}  // namespace

void choose_fonts(bool macos) {
  if (macos) {
    FONT_NORMAL = {"Default", 12};
    FONT_LARGE = {"Default", 14};
  } else {
    FONT_NORMAL = {"Times", 12};
    FONT_LARGE = {"Times", 12};
  }
}

QFont to_qfont(const FontDescription& font) {
  if (font.family == "Default") {
    QFont f = QFontDatabase::systemFont(QFontDatabase::GeneralFont);
    f.setPointSize(font.size);
    return f;
  }
  // "Times" names the classic serif face, whatever a platform calls its own:
  // Times New Roman on Windows, a face of the same widths elsewhere.
  static std::once_flag once;
  std::call_once(once, [] {
    QFont::insertSubstitutions("Times", {"Times New Roman", "Liberation Serif", "Nimbus Roman", "TeX Gyre Termes"});
  });
  QFont f(QString::fromStdString(font.family));
  f.setStyleHint(QFont::Serif);
  f.setPointSize(font.size);
  return f;
}

std::string model_text(int hardware) {
  if (hardware == 7044) return "7043 to 7013";
  if (hardware == 7051) return "7051/7057";
  return std::to_string(hardware);
}

std::string window_title(int hardware, int version, bool batch) {
  if (batch) return fmt::format("Velmor {} (version {}) - BATCH MODE", model_text(hardware), version);
  return fmt::format("Velmor {} firmware upgrade (version {})", model_text(hardware), version);
}

std::optional<std::string> opening_sentence(int hardware) {
  switch (hardware) {
    case 7013:
      return std::string(UPGRADES_YOUR) + " Velmor 7013 (GSM) unit";
    case 7022:
      return std::string(UPGRADES_YOUR) + " Velmor 7022 (GSM) unit";
    case 7043:
      return std::string(UPGRADES_YOUR) + " Velmor 7043 (GSM) unit";
    case 7044:
      return std::string("Will convert your GSM 7043 to a Relay 7013 unit");
    case 7051:
      return std::string(UPGRADES_YOUR) + " Velmor 7051 / 7057 (4G) unit";
    default:
      return std::nullopt;
  }
}

std::string instruction_text(const std::string& opening) {
  return opening + ".\n\n" +
         "Follow these steps to upgrade:\n\n"
         "1. Start this program (as you obviously already done!)\n\n"
         "2. Unplug your unit if it is powered. Hold down the button (for about 30 s)\n"
         "     until both lamps are turned off.\n\n"
         "3. Connect the USB cable between your computer and the Velmor unit.\n\n"
         "4. Wait a minute (normally less than 20 s) for the upgrade to succeed.\n";
}

void show_information_box(QWidget* parent, const QString& title, const QString& text, const QString& details) {
  QMessageBox box(QMessageBox::Information, title, text, QMessageBox::Ok, parent);
  if (!details.isEmpty()) box.setDetailedText(details);
  box.exec();
}

QString waiting_reason_text(cmd::WaitReason reason) {
  switch (reason) {
    case cmd::WaitReason::none:
      return {};
    case cmd::WaitReason::held:
      return "Another program is using the converter. Close it, or unplug the unit and plug it in again.";
    case cmd::WaitReason::permission:
      return "This computer does not let this program open the converter (permission denied). "
             "Install the udev rule that comes with the program, then unplug the unit and plug it in again.";
    case cmd::WaitReason::usb_library:
      return "The USB support this program needs could not be started, so no unit can be found. "
             "Restart the computer and then this program.";
  }
  return {};
}

namespace {

using commands::Reason;

// Why a pass failed, in the words of the person in front of the window.
QString plain_reason(Reason reason) {
  switch (reason) {
    case Reason::not_found: return "No converter could be taken.";
    case Reason::held: return "Another program is using the converter.";
    case Reason::permission: return "This computer does not let this program open the converter (permission denied).";
    case Reason::entry: return "The unit did not switch into its programming mode (its bootloader) when asked.";
    case Reason::unsupported_bootloader: return "The unit's bootloader is a version this program cannot work with.";
    case Reason::wrong_hardware: return "The firmware in this program is not made for this unit.";
    case Reason::erase: return "The unit refused to erase its old firmware.";
    case Reason::write: return "The unit refused to take part of the new firmware.";
    case Reason::read_back: return "The unit's memory could not be read back to check the new firmware.";
    case Reason::verify: return "The unit's memory, read back, differs from the new firmware.";
    case Reason::disconnected: return "The USB cable was pulled out, or the unit lost its connection, during the upgrade.";
    case Reason::stopped: return "The upgrade was stopped before it ended.";
    case Reason::file: return "A file could not be read or written.";
  }
  return {};
}

}  // namespace

QString failure_details(FailureBox box, const std::optional<cmd::FailedPass>& failed, int image_model,
                        const std::optional<std::filesystem::path>& trace) {
  // A converter lost on the way decides the reason; the failure behind it
  // adds what it knows.
  Reason reason = Reason::stopped;
  if (box == FailureBox::disconnected)
    reason = Reason::disconnected;
  else if (failed)
    reason = failed->reason;
  const int unit = failed && failed->unit_model ? *failed->unit_model : 0;  // 0: not known
  const bool models_differ = unit != 0 && unit != image_model;

  QStringList parts;
  QString why = "Why: ";
  if (failed || box == FailureBox::disconnected) {
    why += plain_reason(reason);
    // The pass's own words add what the plain ones leave out (an address, a
    // revision), unless the models below say it all.
    const bool said_below = models_differ && reason == Reason::wrong_hardware;
    if (failed && !said_below && !failed->detail.empty() && failed->detail != commands::reason_text(failed->reason))
      why += QString(" (%1)").arg(QString::fromStdString(failed->detail));
  } else {
    why += "The upgrade did not end in success.";
  }
  parts << why;

  if (models_differ)
    parts << QString("Models: the firmware in this program is for model %1; this unit is model %2.")
                 .arg(image_model)
                 .arg(unit);

  const bool touched = failed && failed->flash_touched;
  QString state = "The unit: ";
  if (touched)
    state += "its old firmware has been erased, so it stays in its bootloader and does not work until it "
             "is upgraded. Restart this program and connect the unit again: the upgrade starts over.";
  else if (reason == Reason::wrong_hardware)
    state += "its firmware was not changed. Unplug it and it starts its old firmware at its next power-up. "
             "Get the upgrade program made for this unit's model.";
  else if (failed || reason == Reason::disconnected)
    state += "its firmware was not changed. Unplug it, restart this program and follow the steps again.";
  else
    state += "it may be left in its bootloader. Restart this program and connect the unit again.";
  parts << state;

  if (trace) parts << QString("Trace: %1").arg(QString::fromStdString(trace->string()));
  return parts.join("\n\n");
}

bool ask_quit_during_upgrade(QWidget* parent) {
  QMessageBox box(QMessageBox::Warning, "Upgrade in progress",
                  "Your Velmor unit is being upgraded right now.\n\n"
                  "If you quit now, the unit is left without working firmware "
                  "until it is upgraded again.\n\n"
                  "Quit anyway?",
                  QMessageBox::Yes | QMessageBox::No, parent);
  box.setDefaultButton(QMessageBox::No);
  return box.exec() == QMessageBox::Yes;
}

// Lives as a child of the window: it is the context of the polls and the
// animation (so they die with the window) and it sees the window's close
// requests before the window does.
class CloseGuard : public QObject {
 public:
  CloseGuard(QObject* parent, std::function<bool()> allow) : QObject(parent), allow_(std::move(allow)) {}

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::Close && watched == parent() && !allow_()) {
      event->ignore();
      return true;
    }
    return QObject::eventFilter(watched, event);
  }

 private:
  std::function<bool()> allow_;
};

MyAppVelmorFirmwareUpgrade::MyAppVelmorFirmwareUpgrade(QWidget* parent_window, int hardware, int version_,
                                                       Hooks hooks)
    : parent(parent_window), queue(std::make_shared<cmd::Queue>()), version(version_), hardware_(hardware),
      hooks_(std::move(hooks)) {
  if (!hooks_.pass) hooks_.pass = program_builtin_image;
  if (!hooks_.show_box) hooks_.show_box = show_information_box;
  if (!hooks_.confirm_quit) hooks_.confirm_quit = ask_quit_during_upgrade;

  guard_ = new CloseGuard(parent, [this] { return allow_close(); });
  parent->installEventFilter(guard_);

  auto* column = new QVBoxLayout(parent);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);

  // One row of the column: the element with its margins left/right and
  // top/bottom around it, as wide as the window.
  auto add_row = [&](QWidget* element, int margin_x, int margin_y, int min_height = 0) {
    auto* row = new QWidget(parent);
    auto* inner = new QVBoxLayout(row);
    inner->setContentsMargins(margin_x, margin_y, margin_x, margin_y);
    inner->setSpacing(0);
    inner->addWidget(element);
    if (min_height) row->setMinimumHeight(min_height);
    column->addWidget(row);
  };

  auto opening = opening_sentence(hardware);
  auto* instructions = new QLabel(parent);
  instructions->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  instructions->setTextFormat(Qt::PlainText);
  instructions->setObjectName("instructions");

  if (!opening) {
    // An image for a model this program does not know: say so and do nothing
    // else. No worker means no converter is ever opened.
    instructions->setText(TEXT_INVALID_PROGRAM);
    instructions->setFont(fitting_font(FONT_NORMAL, {TEXT_INVALID_PROGRAM}, WIDTH - 2 * 10));
    add_row(instructions, 10, 10);
    column->addStretch(1);
    trace::print("Not a valid program for model {}", hardware);
    return;
  }

  QString instruction = QString::fromStdString(instruction_text(*opening));
  instructions->setText(instruction);
  instructions->setFont(fitting_font(FONT_NORMAL, {instruction}, WIDTH - 2 * 10));
  add_row(instructions, 10, 10);

  label_status = new QLabel(parent);
  label_status->setObjectName("status");
  label_status->setFont(fitting_font(
      FONT_LARGE, {TEXT_WAITING_FIRST, TEXT_UPGRADING, TEXT_FAILED_DISCONNECT}, WIDTH - 2 * 15));
  label_status->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  label_status->setTextFormat(Qt::PlainText);
  label_status->setStyleSheet("QLabel { color: blue; background-color: lightgrey; }");
  set_status(TEXT_WAITING_FIRST);
  add_row(label_status, 15, 10);

  label_reason = new QLabel(parent);
  label_reason->setObjectName("reason");
  label_reason->setFont(to_qfont(FONT_NORMAL));
  label_reason->setWordWrap(true);
  label_reason->setTextFormat(Qt::PlainText);
  label_reason->setStyleSheet("QLabel { color: darkred; }");
  add_row(label_reason, 15, 0);
  label_reason->parentWidget()->hide();

  progress = new QProgressBar(parent);
  progress->setOrientation(Qt::Horizontal);
  progress->setRange(0, PROGRESS_MAXIMUM);
  progress->setValue(0);
  progress->setTextVisible(false);
  add_row(progress, 10, 10, 30);
  column->addStretch(1);

  animation_ = new QTimer(guard_);
  animation_->setInterval(ANIMATION_MS);
  QObject::connect(animation_, &QTimer::timeout, guard_, [this] {
    // One unit per tick: full after 15 s, then round again from empty. It
    // shows that time passes, not how far the pass has come.
    int next = progress->value() + 1;
    progress->setValue(next > PROGRESS_MAXIMUM ? 0 : next);
  });

  start_worker();
  arm_poll();
  if (hooks_.on_state) hooks_.on_state(State::Waiting, parent);
}

MyAppVelmorFirmwareUpgrade::~MyAppVelmorFirmwareUpgrade() {
  // The guard carries the pending poll and the animation; with it gone
  // nothing calls back into this controller.
  delete guard_.data();
}

void MyAppVelmorFirmwareUpgrade::set_status(const QString& text) {
  text_status = text;
  if (label_status) label_status->setText(text_status);
}

void MyAppVelmorFirmwareUpgrade::arm_poll() {
  if (guard_) QTimer::singleShot(POLL_MS, guard_, [this] { process_queue(); });
}

void MyAppVelmorFirmwareUpgrade::start_worker() {
  ++workers_started_;
  std::optional<std::filesystem::path> record;
  if (batch_mode) record = hooks_.record_file;
  ThreadedTask(queue, hardware_, hooks_.pass, record, hooks_.stop).start();
}

void MyAppVelmorFirmwareUpgrade::start_progress() { animation_->start(); }

void MyAppVelmorFirmwareUpgrade::stop_progress() {
  animation_->stop();
  progress->setValue(0);
}

void MyAppVelmorFirmwareUpgrade::enter(State state) {
  state_ = state;
  if (hooks_.on_state && parent) hooks_.on_state(state, parent);
}

bool MyAppVelmorFirmwareUpgrade::allow_close() {
  // Before USBCONNECT nothing has touched the unit: closing ends at once.
  // During the upgrade the unit's flash is being rewritten, and quitting
  // leaves it without working firmware, so the user confirms it first.
  if (state_ != State::Upgrading) return true;
  if (asking_) return false;
  asking_ = true;
  bool quit = hooks_.confirm_quit(parent);
  asking_ = false;
  if (quit) {
    trace::line("Window closed by the user during the upgrade.");
    succeeded_ = false;
  }
  return quit;
}

void MyAppVelmorFirmwareUpgrade::show_wait_reason(cmd::WaitReason reason) {
  if (!label_reason) return;
  const QString text = waiting_reason_text(reason);
  label_reason->setText(text);
  label_reason->parentWidget()->setVisible(!text.isEmpty());
}

void MyAppVelmorFirmwareUpgrade::fail(const std::optional<cmd::FailedPass>& failed) {
  // The box is the one a cause ahead of the failure chose, else the
  // failure's own: from its Reason.
  const bool wrong_hardware = failed && failed->reason == Reason::wrong_hardware;
  const Pending box = pending_.value_or(
      Pending{FailureBox::failed, TEXT_FAILED, "ERROR",
              wrong_hardware ? "Failed upgrading your Velmor unit!!\n\n"
                               "This program is not compatible with your unit. Please download correct upgrade program."
                             : "Failed upgrading your Velmor unit!!\n"
                               "Please disconnect the USB cable, restart this program and try again.",
              0});
  pending_.reset();
  finish(box.status, box.title, box.text, failure_details(box.box, failed, hardware_, trace_log_file()));
  if (parent) parent->deleteLater();
}

void MyAppVelmorFirmwareUpgrade::finish(const QString& status, const QString& title, const QString& text,
                                        const QString& details) {
  stop_progress();
  show_wait_reason(cmd::WaitReason::none);
  set_status(status);
  state_ = State::Finished;
  hooks_.show_box(parent, title, text, details);
  if (hooks_.on_state && parent) hooks_.on_state(State::Finished, parent);
}

void MyAppVelmorFirmwareUpgrade::process_queue() {
  if (!parent) return;
  // While the user decides whether to quit, the events wait in the queue.
  if (asking_) {
    arm_poll();
    return;
  }
  auto event = queue->try_get();
  if (!event) {
    // A failure box whose failure does not come is shown with what is known.
    if (pending_ && --pending_->polls_left <= 0) {
      fail(std::nullopt);
      return;
    }
    arm_poll();
    return;
  }
  std::visit([this](const auto& e) { react(e); }, *event);
}

void MyAppVelmorFirmwareUpgrade::react(const cmd::RecordFailed& event) {
  // The pass goes on to its final event; the production line must know
  // that this unit is missing from its record.
  trace::print("process_queue: the upgrade record was not written: {}", event.why);
  hooks_.show_box(parent, "Upgrade record",
                  QString("The upgrade record could not be written:\n%1\n\nThis unit is not in the record.")
                      .arg(QString::fromStdString(event.why)),
                  {});
  arm_poll();
}

void MyAppVelmorFirmwareUpgrade::react(const cmd::Waiting& event) {
  // Said only while the window still waits: a reason that arrives late
  // says nothing of a converter already taken.
  if (state_ == State::Waiting) show_wait_reason(event.reason);
  arm_poll();
}

void MyAppVelmorFirmwareUpgrade::react(const cmd::Connected&) {
  arm_poll();
  // Behind a failure box that waits for its failure, nothing else counts.
  if (pending_) return;
  show_wait_reason(cmd::WaitReason::none);
  set_status(TEXT_UPGRADING);
  start_progress();
  enter(State::Upgrading);
}

void MyAppVelmorFirmwareUpgrade::react(const cmd::Succeeded&) {
  if (pending_) {
    arm_poll();
    return;
  }
  QString text = QString("Your Velmor unit was successfully upgraded to version %1.").arg(version);
  if (batch_mode) text += "\n\nBatch mode: Press OK to program next unit.";
  succeeded_ = true;
  finish(TEXT_SUCCESS, "Success", text);
  if (batch_mode && parent) {
    // The previous worker posted its success as its last act, so at most one
    // worker runs at a time.
    set_status(TEXT_WAITING_NEXT);
    start_worker();
    arm_poll();
    enter(State::Waiting);
    return;
  }
  // A success in normal mode: the window is gone, and nothing behind it is read.
  if (parent) parent->deleteLater();
}

void MyAppVelmorFirmwareUpgrade::react(const cmd::Disconnected&) {
  if (pending_) {
    arm_poll();
    return;
  }
  // The box is this event's, but what its details say (the unit's model,
  // how far the pass got) comes with the worker's failure right behind it:
  // the status line changes now and the box follows that failure.
  succeeded_ = false;
  pending_ = Pending{FailureBox::disconnected, TEXT_FAILED_DISCONNECT, "ERROR",
                     "Failed upgrading your Velmor unit!!\n\nUSB cable was disconnected.\n"
                     "Please restart this program and try again.",
                     PENDING_POLLS};
  stop_progress();
  set_status(pending_->status);
  state_ = State::Finished;
  arm_poll();
}

void MyAppVelmorFirmwareUpgrade::react(const cmd::FailedPass& event) {
  // The trace names the reason of a failure that chose its own box; wrong
  // hardware says itself in the pass's trace already.
  if (!pending_ && event.reason != Reason::wrong_hardware)
    trace::print("process_queue: failure: {}", commands::reason_name(event.reason));
  succeeded_ = false;
  fail(event);
}

}  // namespace velmor_upgrade
