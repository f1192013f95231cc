// velmor_upgrade: the end user's firmware upgrade program. It takes no
// arguments; batch mode is chosen by the file "batch_mode.txt" in the
// working directory. --version prints the version and ends, without a
// window and without needing a display.
//
// The demo program (velmor_upgrade_demo, never installed) is built from this
// same file and differs only in what program_hooks() gives.

#include <QApplication>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "bootloader/msg.h"
#include "upgrade/velmor_upgrade.h"
#include "util/trace.h"
#include "util/version.h"

int main(int argc, char** argv) {
  using namespace velmor_upgrade;
  // Answered before Qt is touched: QApplication needs a display.
  for (int i = 1; i < argc; ++i)
    if (std::strcmp(argv[i], "--version") == 0) {
      std::puts("velmor_upgrade " VELMOR_VERSION);
      return 0;
    }

  save_console_state();
  end_on_stop_signals();
  QApplication application(argc, argv);

  choose_fonts(msg::is_macos());
  if (auto resources = packaged_resource_folder()) {
    trace::line(resources->string());
    // A packaged program on macOS has no console: its trace goes to files
    // in the user's own log folder, where no other user can plant links.
    if (msg::is_macos())
      if (auto logs = user_log_folder(std::getenv("HOME"))) redirect_output(*logs / "debug.txt", *logs / "debug_err.txt");
  }

  Hooks hooks = program_hooks();
  end_on_quit_key();
  start_gui(std::move(hooks));
}
