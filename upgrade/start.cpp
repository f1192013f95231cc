// Start of the program: the batch marker, the top-level window with its
// title, fixed size and icon, the main loop and the end of the process.

#include <QApplication>
#include <QDir>
#include <QIcon>
#include <QWidget>

#include <system_error>

#include "communication/usbhid.h"
#include "firmware/prog.h"
#include "platform/console_keys.h"
#include "platform/system.h"
#include "upgrade/velmor_upgrade.h"
#include "util/trace.h"

namespace velmor_upgrade {
namespace {

namespace fs = std::filesystem;

bool is_file(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

fs::path program_folder() { return fs::path(QCoreApplication::applicationDirPath().toStdString()); }

// The icon serves looks only: the packaged resource folder, else the working
// directory, else the program's own folder; without one the window keeps the
// platform's default icon.
std::optional<fs::path> find_icon(const std::optional<fs::path>& resources) {
  if (resources) {
    if (is_file(*resources / ICON_FILE)) return *resources / ICON_FILE;
    return std::nullopt;
  }
  if (is_file(ICON_FILE)) return fs::path(ICON_FILE);
  if (is_file(program_folder() / ICON_FILE)) return program_folder() / ICON_FILE;
  return std::nullopt;
}

void set_program_icon(const std::optional<fs::path>& resources) {
  auto path = find_icon(resources);
  QIcon icon;
  if (path) icon = QIcon(QString::fromStdString(path->string()));
  if (icon.isNull() || icon.availableSizes().isEmpty()) {
    trace::print("Icon {} not found; the window keeps the default icon.", ICON_FILE);
    return;
  }
  QApplication::setWindowIcon(icon);
}

// Wraps the console keys the link layer reads while it waits for a
// converter. The key q ends the program with status 1, as it does in the
// developer tools: it asks for the program's stop, so that the pass ends on
// its way out, and has the main loop end.
class EndOnQuitKey : public platform::ConsoleKeys {
 public:
  EndOnQuitKey(util::StopToken stop, std::shared_ptr<platform::ConsoleKeys> inner)
      : stop_(std::move(stop)), inner_(std::move(inner)) {}
  bool kbhit() override { return inner_->kbhit(); }
  int getch() override {
    int key = inner_->getch();
    if (key == 'q') {
      stop_.request(util::StopReason::of_key('q'));
      if (auto* app = QCoreApplication::instance())
        QMetaObject::invokeMethod(app, [] { QCoreApplication::exit(1); }, Qt::QueuedConnection);
    }
    return key;
  }

 private:
  util::StopToken stop_;
  std::shared_ptr<platform::ConsoleKeys> inner_;
};

}  // namespace

std::optional<fs::path> packaged_resource_folder() {
  fs::path folder = program_folder() / VELMOR_RESOURCE_SUBDIR;
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) return std::nullopt;
  return fs::weakly_canonical(folder, ec);
}

std::optional<fs::path> user_log_folder(const char* home) {
  if (!home || !*home) return std::nullopt;
  fs::path folder = fs::path(home) / "Library" / "Logs" / "Velmor";
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (!fs::is_directory(folder, ec)) return std::nullopt;
  return folder;
}

std::optional<fs::path> local_log_folder(const fs::path& local_app_data) {
  if (local_app_data.empty()) return std::nullopt;
  fs::path folder = local_app_data / "Velmor";
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (!fs::is_directory(folder, ec)) return std::nullopt;
  return folder;
}

namespace {
std::optional<fs::path> trace_file;
}

void send_trace_to(const fs::path& folder) {
  redirect_output(folder / "debug.txt", folder / "debug_err.txt");
  trace_file = folder / "debug.txt";
}

std::optional<fs::path> trace_log_file() { return trace_file; }

void end_on_quit_key(util::StopToken stop, std::shared_ptr<platform::ConsoleKeys> keys) {
  if (!keys) keys = platform::make_platform_console_keys();
  if (!keys) keys = std::make_shared<platform::Msvcrt>();
  platform::set_console_keys(std::make_shared<EndOnQuitKey>(std::move(stop), std::move(keys)));
}

Gui build_gui(int hardware, int version, const std::optional<fs::path>& resources, Hooks hooks) {
  if (is_file(BATCH_MODE_FILE)) batch_mode = true;

  auto* window = new QWidget;
  window->setAttribute(Qt::WA_DeleteOnClose);
  trace::line(qVersion());
  window->setWindowTitle(QString::fromStdString(window_title(hardware, version, batch_mode)));
  window->setMinimumSize(520, 400);
  window->setMaximumSize(520, 400);
  // macOS draws no window icons of this kind.
  if (!platform::is_macos()) set_program_icon(resources);

  Gui gui;
  gui.window = window;
  gui.app = std::make_unique<MyAppVelmorFirmwareUpgrade>(window, hardware, version, std::move(hooks));
  return gui;
}

int start_gui(Hooks hooks) {
  const util::StopToken stop = hooks.stop;
  Gui gui = build_gui(prog::hw, prog::ver, packaged_resource_folder(), std::move(hooks));
  QObject::connect(gui.window, &QObject::destroyed, qApp, &QCoreApplication::quit);
  gui.window->show();
  QApplication::exec();
  // The window is gone, or the key q ended the loop. A worker may still
  // wait for a converter or be in the middle of a pass (the user chose to
  // quit): it is asked to stop and given a moment to give the converter
  // back, then ends with the process.
  stop.request();
  communication::wait_until_released(RELEASE_WAIT);
  // Scripts and installers that start the window tell success from failure by it.
  if (stop.reason().key == 'q') return 1;
  return gui.app->exit_status();
}

}  // namespace velmor_upgrade
