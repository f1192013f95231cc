// The installed program starts with no hooks: every box waits for the user.

#include "upgrade/velmor_upgrade.h"

namespace velmor_upgrade {

Hooks program_hooks() { return {}; }

}  // namespace velmor_upgrade
