// velmor_upgrade: the end user's firmware upgrade program. It takes no
// arguments; batch mode is chosen by the file "batch_mode.txt" in the
// working directory.
//
// For demonstrations and measurements without a person at the screen:
//   VELMOR_DEMO_SCREENSHOTS=<dir>  saves 1-waiting.png, 2-upgrading.png and
//                                  3-final.png there and confirms the final
//                                  box itself
//   VELMOR_DEMO_AUTO_OK=1          confirms the final box itself
//   VELMOR_REPORT_SHOWN=1          prints "velmor_upgrade: window shown" on
//                                  standard error when the window is first drawn

#include <QApplication>

#include <cstdlib>
#include <cstring>

#include "bootloader/msg.h"
#include "upgrade/velmor_upgrade.h"
#include "util/trace.h"

namespace {

QString env_text(const char* name) {
  const char* value = std::getenv(name);
  return value ? QString::fromLocal8Bit(value) : QString();
}

bool env_flag(const char* name) {
  const char* value = std::getenv(name);
  return value && *value && std::strcmp(value, "0") != 0;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace velmor_upgrade;
  save_console_state();
  QApplication application(argc, argv);

  choose_fonts(msg::is_macos());
  if (auto resources = packaged_resource_folder()) {
    trace::line(resources->string());
    // A packaged program on macOS has no console: its trace goes to files.
    if (msg::is_macos()) redirect_output("/tmp/debug.txt", "/tmp/debug_err.txt");
  }

  Hooks hooks;
  QString shots = env_text("VELMOR_DEMO_SCREENSHOTS");
  bool auto_ok = env_flag("VELMOR_DEMO_AUTO_OK");
  if (!shots.isEmpty() || auto_ok) hooks = demo_hooks(shots, auto_ok);
  if (env_flag("VELMOR_REPORT_SHOWN")) report_first_paint("velmor_upgrade: window shown");

  end_on_quit_key();
  start_gui(std::move(hooks));
}
