// velmor_upgrade: the end user's firmware upgrade program. It takes no
// arguments; batch mode is chosen by the file "batch_mode.txt" in the
// working directory. --help and --version print their text and end, without
// a window and without needing a display; the manual page is made from them.
//
// The demo program (velmor_upgrade_demo, never installed) is built from this
// same file and differs only in what program_hooks() gives.

#include <QApplication>
#include <QStandardPaths>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "communication/usbhid.h"
#include "platform/process.h"
#include "platform/stop_signals.h"
#include "platform/system.h"
#include "upgrade/velmor_upgrade.h"
#include "util/trace.h"
#include "util/version.h"

namespace {

// Without it, --help opened the window and started waiting for a unit (or,
// without a display, aborted in Qt's start-up).
constexpr char HELP[] =
    "Writes the firmware image built into this program into a Velmor unit.\n"
    "Usage: velmor_upgrade [OPTIONS]\n"
    "\n"
    "Opens one window that tells the user to power the unit down and plug its USB cable in,\n"
    "then finds the unit's USB converter, brings the unit into its bootloader, checks that the\n"
    "image fits the unit's model and revision, erases, writes, reads everything back, compares\n"
    "it byte by byte and starts the new firmware. Success is reported only for a unit whose\n"
    "flash was read back and verified. The program takes no other arguments; batch mode (one\n"
    "unit after another) is chosen by the file batch_mode.txt in the working directory.\n"
    "\n"
    "Options:\n"
    "  -h,--help                   Print this help message and exit\n"
    "  --version                   Display program version information and exit\n";

}  // namespace

int main(int argc, char** argv) {
  using namespace velmor_upgrade;
  // Answered before Qt is touched: QApplication needs a display.
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--version") == 0) {
      std::puts("velmor_upgrade " VELMOR_VERSION);
      return 0;
    }
    if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
      std::fputs(HELP, stdout);
      return 0;
    }
  }

  save_console_state();
  // The program's one stop. A stop signal (SIGINT, SIGTERM, SIGHUP; Ctrl-C
  // and closing the console on Windows) asks for it, waits until the pass
  // has given the converter back and ends the process with 128 + the
  // signal's number; the key q and closing the window end it through
  // start_gui.
  util::StopToken stop;
  platform::on_stop_signal([stop](int status) {
    stop.request(util::StopReason::of_signal(status - 128));
    communication::wait_until_released(RELEASE_WAIT);
    platform::end_process(status);
  });
  QApplication application(argc, argv);

#ifdef _WIN32
  // A window program on Windows has no console to write to, packaged or
  // not: its trace goes to the user's local application data.
  if (auto logs = local_log_folder(
          std::filesystem::path(QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation).toStdWString())))
    send_trace_to(*logs);
#endif
  choose_fonts(platform::is_macos());
  if (auto resources = packaged_resource_folder()) {
    trace::line(resources->string());
    // A packaged program on macOS has no console: its trace goes to files
    // in the user's own log folder, where no other user can plant links.
    if (platform::is_macos())
      if (auto logs = user_log_folder(std::getenv("HOME"))) send_trace_to(*logs);
  }

  Hooks hooks = program_hooks();
  hooks.stop = stop;
  end_on_quit_key(stop);
  platform::end_process(start_gui(std::move(hooks)));
}
