// The updater's page commands on Windows until the Windows update client is in: the check and the
// download answer that updates are not available in this build, and nothing is ever installed.
#pragma once

#include "core/manifest.h"
#include "core/updater_plugin.h"

namespace tovana::platform {

// Everything but `post`, `evaluate` and `adopt`, which the program sets.
shell::UpdaterDeps unavailable_updater_deps(const shell::AppContext& ctx);

}  // namespace tovana::platform
