// The hooks of velmor_upgrade_demo, the upgrade program for demonstrations
// and measurements without a person at the screen. It is never installed;
// its switches come from the environment:
//   VELMOR_DEMO_SCREENSHOTS=<dir>  saves 1-waiting.png, 2-upgrading.png and
//                                  3-final.png there and confirms the final
//                                  box itself
//   VELMOR_DEMO_AUTO_OK=1          confirms the final box itself
//   VELMOR_REPORT_SHOWN=1          prints "velmor_upgrade: window shown" on
//                                  standard error when the window is first drawn

#include <cstdlib>
#include <cstring>

#include "upgrade/velmor_upgrade.h"

namespace velmor_upgrade {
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

Hooks program_hooks() {
  Hooks hooks;
  QString shots = env_text("VELMOR_DEMO_SCREENSHOTS");
  bool auto_ok = env_flag("VELMOR_DEMO_AUTO_OK");
  if (!shots.isEmpty() || auto_ok) hooks = demo_hooks(shots, auto_ok);
  if (env_flag("VELMOR_REPORT_SHOWN")) report_first_paint("velmor_upgrade: window shown");
  return hooks;
}

}  // namespace velmor_upgrade
