// The updater of the Windows program: HTTPS on libcurl with the system's authorities, the update
// of this platform verified as on Linux, and the verified installer run for the program's own
// folder (platform/windows/update_installer.h), after which the program ends for it.
#pragma once

#include <functional>
#include <optional>

#include "core/first_start.h"
#include "core/manifest.h"
#include "core/updater_plugin.h"
#include "platform/windows/update_installer.h"

namespace tovana::platform {

// Everything but `post`, `evaluate` and `adopt`, which the program sets. `end_program` is called
// (from the updater's thread) once the installer has staged the new files: it must end the
// program soon and start nothing.
shell::UpdaterDeps windows_updater_deps(const shell::AppContext& ctx, std::function<void()> end_program);

// Before the service starts: an installation cut off half-way is undone in the program's folder
// (recover_installed_pair), and the uninstall entry of the folder names this release. None when
// the first could not be done: the programs in place may be of two
// releases and the service must not be started.
std::optional<InstalledPairRecovery> recover_windows_programs();

// The first start of the pair in the program's folder (shell/core/first_start.h): the kept pair
// confirmed or put back, a rollback recorded for this release; `run_restored` starts the program
// now in place and ends this one.
shell::InstalledPairSteps installed_pair_steps(std::function<Status()> run_restored);

}  // namespace tovana::platform
