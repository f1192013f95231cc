#pragma once
// The end-user upgrade program: one small fixed-size window that tells the
// user how to connect the unit, a worker thread that runs one programming
// pass with the image built into the program, and the reaction to the
// upgrade events the pass posts.
//
// The window never talks to the unit. All contact with the unit happens on
// the worker thread; the upgrade-event queue is the only thing the two share.
//
// Threading: the window, its controller and the hooks other than `pass` are
// the GUI thread's; `pass` runs on the worker's thread, which reaches the
// window only through the queue (cmd::Queue, safe from both threads).

#include <QFont>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "bootloader/cmd.h"
#include "platform/output.h"
#include "platform/process.h"
#include "util/stop_token.h"

class QLabel;
class QProgressBar;
class QTimer;

namespace msg {
class Link;
}
namespace platform {
class ConsoleKeys;
}

namespace velmor_upgrade {

// A font as the window asks for it: a family and a size in points. The
// family "Default" stands for the platform's own default family.
struct FontDescription {
  std::string family;
  int size = 12;
  bool operator==(const FontDescription&) const = default;
};

extern FontDescription FONT_NORMAL;  // instruction text and the error label
extern FontDescription FONT_LARGE;   // status line

// Picks both fonts for the platform: "Default 12" / "Default 14" on macOS,
// "Times 12" for both elsewhere.
void choose_fonts(bool macos);
QFont to_qfont(const FontDescription& font);

// Set by start_gui when "batch_mode.txt" exists in the working directory.
extern bool batch_mode;

inline constexpr char BATCH_MODE_FILE[] = "batch_mode.txt";
inline constexpr char ICON_FILE[] = "velmor.ico";

inline constexpr char TEXT_WAITING_FIRST[] = "Waiting for USB connection.... (Reconnect USB if nothing happens)";
inline constexpr char TEXT_WAITING_NEXT[] = "Waiting for USB connection....";
inline constexpr char TEXT_UPGRADING[] = "Upgrading firmware... Just wait and do not remove the USB cable!";
inline constexpr char TEXT_SUCCESS[] = "Success!";
inline constexpr char TEXT_FAILED[] = "Failed!";
inline constexpr char TEXT_FAILED_DISCONNECT[] = "Failed! USB cable was disconnected.";
inline constexpr char TEXT_INVALID_PROGRAM[] = "ERROR: Not a valid program. Contact Quorvell!";

// "7051/7057" for 7051, "7043 to 7013" for the conversion image 7044, else
// the model number itself.
std::string model_text(int hardware);
std::string window_title(int hardware, int version, bool batch);
// The first sentence of the instructions; none for a model this program
// does not know.
std::optional<std::string> opening_sentence(int hardware);
std::string instruction_text(const std::string& opening);

// One programming pass over the link it is given (fresh for each pass, its
// application speed set for the model); verified when the unit was
// programmed and read back, else why not. Runs on the worker's thread.
using Pass = std::function<commands::PassResult(msg::Link& link, cmd::Queue& queue)>;

// The real pass: the built-in image through program_unit, events to `queue`.
commands::PassResult program_builtin_image(msg::Link& link, cmd::Queue& queue);

// The worker. It runs one whole pass on a thread of its own that never keeps
// the program alive: the thread works on its own copy of the task, so the
// window may go away (and the program end) while a pass is still waiting for
// a converter.
// The upgrade record of batch mode, in the working directory.
inline constexpr char RECORD_FILE[] = "upgrade-record.csv";

class ThreadedTask {
 public:
  // With a `record` file, every pass appends its row there.
  ThreadedTask(std::shared_ptr<cmd::Queue> queue, int hardware, Pass pass = program_builtin_image,
               std::optional<std::filesystem::path> record = std::nullopt, util::StopToken stop = {});

  // Runs `run` on a new daemon thread.
  void start();
  // The body: makes the pass's link with the application's UART speed for
  // the model and the program's stop, runs the pass and posts cmd::Succeeded
  // or cmd::FailedPass (cmd::RecordFailed ahead of it when the record was not
  // written); nothing once the stop was asked for (the program is ending).
  void run();

 private:
  std::shared_ptr<cmd::Queue> queue_;
  int hardware_;
  Pass pass_;
  std::optional<std::filesystem::path> record_;
  util::StopToken stop_;
};

enum class State { Waiting, Upgrading, Finished };

// What the window does not decide by itself. Each empty entry takes the
// program's own behaviour; tests and the demo replace some of them.
struct Hooks {
  Pass pass;
  // The program's stop: handed to the link of every pass, which then ends
  // and gives its converter back. A stop of its own when none is given.
  util::StopToken stop;
  // A modal information box with one OK button; returns once it is confirmed.
  // `details`, when not empty, is behind the box's "Show Details..." button.
  std::function<void(QWidget* parent, const QString& title, const QString& text, const QString& details)> show_box;
  // Asked when the user closes the window during an upgrade; true quits.
  std::function<bool(QWidget* parent)> confirm_quit;
  // Told of every change of state, after the window shows it.
  std::function<void(State state, QWidget* window)> on_state;
  // Where batch mode keeps its upgrade record.
  std::filesystem::path record_file = RECORD_FILE;
};

void show_information_box(QWidget* parent, const QString& title, const QString& text,
                          const QString& details = {});

// The line under the status line while the wait for a converter cannot go
// on: what stops it and what to do; empty for WaitReason::none.
QString waiting_reason_text(cmd::WaitReason reason);

// What chose a failure box: the pass's failure itself (cmd::FailedPass), or
// the converter lost on the way (cmd::Disconnected, ahead of the failure).
enum class FailureBox { failed, disconnected };

// The details of a failure box: why in plain words, the models when they
// differ, what state the unit is left in and what to do next, and where the
// trace is. `failed` is what the pass's cmd::FailedPass told, when it came.
QString failure_details(FailureBox box, const std::optional<cmd::FailedPass>& failed, int image_model,
                        const std::optional<std::filesystem::path>& trace);

bool ask_quit_during_upgrade(QWidget* parent);

class CloseGuard;

// The window controller. It owns no widget itself: every element is a child
// of `parent`, so destroying the window takes them all.
class MyAppVelmorFirmwareUpgrade {
 public:
  MyAppVelmorFirmwareUpgrade(QWidget* parent, int hardware, int version, Hooks hooks = {});
  ~MyAppVelmorFirmwareUpgrade();
  MyAppVelmorFirmwareUpgrade(const MyAppVelmorFirmwareUpgrade&) = delete;
  MyAppVelmorFirmwareUpgrade& operator=(const MyAppVelmorFirmwareUpgrade&) = delete;

  // One poll: takes at most one event from the queue without waiting.
  void process_queue();

  State state() const { return state_; }
  // 0 when the last pass ended in success (and none was cut short after it),
  // 1 after a failure, a quit during a pass, or when no pass ever succeeded.
  int exit_status() const { return succeeded_ ? 0 : 1; }
  int workers_started() const { return workers_started_; }

  QPointer<QWidget> parent;
  std::shared_ptr<cmd::Queue> queue;
  int version;
  QString text_status;
  QLabel* label_status = nullptr;
  QProgressBar* progress = nullptr;
  // The line under the status line that says why the wait cannot go on;
  // hidden while there is no such reason.
  QLabel* label_reason = nullptr;

 private:
  // A failure box waiting for the worker's cmd::FailedPass, which tells what
  // the box's details say.
  struct Pending {
    FailureBox box;
    QString status, title, text;
    int polls_left;
  };
  void set_status(const QString& text);
  void arm_poll();
  void start_worker();
  void start_progress();
  void stop_progress();
  void finish(const QString& status, const QString& title, const QString& text, const QString& details = {});
  void show_wait_reason(cmd::WaitReason reason);
  void fail(const std::optional<cmd::FailedPass>& failed);
  // One per upgrade event; process_queue visits the event it takes.
  void react(const cmd::Connected& event);
  void react(const cmd::Disconnected& event);
  void react(const cmd::Waiting& event);
  void react(const cmd::Succeeded& event);
  void react(const cmd::FailedPass& event);
  void react(const cmd::RecordFailed& event);
  void enter(State state);
  bool allow_close();

  int hardware_;
  Hooks hooks_;
  State state_ = State::Waiting;
  int workers_started_ = 0;
  bool asking_ = false;
  bool succeeded_ = false;
  std::optional<Pending> pending_;
  QPointer<CloseGuard> guard_;  // child of parent: timers and the close filter
  QTimer* animation_ = nullptr;
};

// The packaged program keeps its resources (the icon among them) in a
// resource folder of the package; none when running from a build tree.
std::optional<std::filesystem::path> packaged_resource_folder();

// The folder for the trace files of a packaged program on macOS,
// <home>/Library/Logs/Velmor, created when missing; none without a home
// folder or when it cannot be created.
std::optional<std::filesystem::path> user_log_folder(const char* home);

// The folder for the trace files on Windows, where a window program has no
// console: <local application data>/Velmor, created when missing; none
// without that folder or when it cannot be created.
std::optional<std::filesystem::path> local_log_folder(const std::filesystem::path& local_app_data);

// Sends the trace (standard output and error) to debug.txt and debug_err.txt
// in `folder`, and remembers where.
void send_trace_to(const std::filesystem::path& folder);
// The file the trace goes to, for the user to be told where to look; none
// while it goes to standard output.
std::optional<std::filesystem::path> trace_log_file();

// Output redirection comes from the platform layer.
// How long a program on its way out waits for its pass to give the
// converter back.
inline constexpr double RELEASE_WAIT = 3.0;
using platform::redirect_output;
using platform::save_console_state;

struct Gui {
  QPointer<QWidget> window;
  std::unique_ptr<MyAppVelmorFirmwareUpgrade> app;
};

// Everything start_gui does before the main loop: the batch marker, the
// window with its title, fixed size and icon, and the controller.
Gui build_gui(int hardware, int version, const std::optional<std::filesystem::path>& resources, Hooks hooks = {});

// Builds the window for the built-in image and runs the main loop. Once the
// window is gone, asks hooks.stop for the stop, gives a worker still waiting
// or in a pass a moment to give the converter back, and returns the status
// the program ends with: 1 after the key q, else the controller's
// exit_status. Needs the QApplication.
int start_gui(Hooks hooks = {});

// The program's reaction to the console key q while the link waits for a
// converter: wherever the key is read, it asks for `stop` (the key its
// reason) and has the main loop end, so that the pass ends on its normal way
// out and start_gui returns 1. Wraps `keys`, or the platform's console keys
// when none are given.
void end_on_quit_key(util::StopToken stop, std::shared_ptr<platform::ConsoleKeys> keys = nullptr);

// The hooks main() starts the window with, chosen when linking: none in the
// installed velmor_upgrade (program_hooks.cpp); demo_program.cpp gives the
// demo program its pictures and self-confirming box. Call on the GUI thread
// after the QApplication exists.
Hooks program_hooks();

// Demo hooks (library velmor_upgrade_demo_hooks, never in the installed
// program), GUI thread only: with a `screenshot_dir` the waiting, upgrading
// and final states are saved as PNG files there and the final box confirms
// itself; `auto_ok` only confirms the final box itself.
Hooks demo_hooks(const QString& screenshot_dir, bool auto_ok);
// Prints `line` on standard error when the first top-level window is first
// painted, for measuring the start-up time of the whole process.
void report_first_paint(const char* line);

}  // namespace velmor_upgrade
