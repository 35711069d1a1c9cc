// The updater's Windows half. An update for Windows is the release's installer: once its signature
// and trusted comment are verified it is written to the user's update folder and started in its
// passive mode for this program's folder. The installer writes and checks the new files beside
// the old ones and reports them staged; only then does the program end (the installer waits for
// that, renames the new pair into place and starts it). An installer that ends before it staged
// has changed nothing, and its failure is the update's, shown by the pages.
//
// The installer journals its renames (kInstallJournal in the programs' folder): a run cut off
// while replacing is undone, putting the kept pair back, by the next installer run and by
// recover_installed_pair at the program's next start, so the programs in place are always a pair
// of one release. A finished run keeps the old pair until the new program has seen its service
// ready once (confirm_installed_pair); if it cannot, the old pair goes back
// (restore_previous_pair) and the release is recorded as rolled back, as on Linux.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "platform/updates.h"

namespace tovana::platform {

inline constexpr const char* kInstallJournal = ".tovana-update.journal";
inline constexpr const char* kInstallRollback = ".tovana-update.rolled-back";
// The current user's uninstall entry that the installer writes.
inline constexpr const wchar_t* kUninstallKey = L"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\tovana-desktop";
// The mutex every installer and uninstaller holds while it runs.
inline constexpr const wchar_t* kInstallerMutex = L"Local\\TovanaDesktopInstaller";
// How long the program waits for a started installer to stage the new files: far longer than
// writing them takes.
inline constexpr std::chrono::milliseconds kInstallerStageWait{120000};
// How long a start, confirmation or restore waits for a running installer to end: far longer than
// an installer runs once it has started the new program.
inline constexpr std::chrono::milliseconds kInstallerEndWait{15000};

// The user's update folder: the local application-data folder joined with the identifier and
// "updates".
Result<std::filesystem::path> update_folder(std::string_view identifier);

// Writes the verified `installer` of release `version` into `update_dir` (read back and compared),
// starts it with /PASSIVE /STAGED="<file>" /D=<install_dir> and waits up to `wait` for it to report
// the new files staged. Every failure leaves the programs in `install_dir` as they were: the
// installer could not be written or started, ended before staging (its exit code is named), or
// did not stage in time (it is then ended). On success the caller ends the program at once and
// starts nothing: the installer starts the new program.
Status run_passive_installer(const std::filesystem::path& update_dir, const std::filesystem::path& install_dir,
                             std::string_view installer, std::string_view version,
                             std::chrono::milliseconds wait = kInstallerStageWait);

// The Windows program's step after a verified download: the installer run for the program's own
// folder from the update folder of `identifier`; on success `end_program` is called at once,
// before the command answers, and must end the program without starting another (the installer
// waits for it and starts the new one).
Status install_and_end(std::string_view identifier, const std::filesystem::path& install_dir,
                       std::string_view installer, std::string_view version,
                       const std::function<void()>& end_program);

struct InstalledPairRecovery {
  bool undone = false;   // a cut-off installation was undone
  bool restart = false;  // `self` was put back: the caller runs it and ends
  bool trial = false;    // the pair in place was installed and has not yet seen its service ready
};

// Run at every start before the service: when a journal is there (and once no installer runs, up
// to kInstallerEndWait), an
// installation cut off while replacing is undone (every program kept under its third name goes
// back in place, a running file renamed aside first), and an installed pair that never started is
// reported as on trial. Leftovers renamed aside earlier are removed where they no longer run. A
// failure means the programs in place may be of two releases: the service must not be started.
Result<InstalledPairRecovery> recover_installed_pair(const std::filesystem::path& install_dir,
                                                     const std::filesystem::path& self);

// The pair on trial started its service and saw it ready: the kept pair, the journal and the
// record of an earlier rollback go.
Status confirm_installed_pair(const std::filesystem::path& install_dir);

// The pair on trial could not start its service: the kept pair goes back in place. True when
// `self` was put back (the caller runs it and ends).
Result<bool> restore_previous_pair(const std::filesystem::path& install_dir, const std::filesystem::path& self);

// The uninstall entry of the programs in `install_dir` names `version`: after a rollback the
// entry still names the undone release, whose installer wrote it. Nothing is done without an
// entry, nor for an entry of another folder (these programs are a copy elsewhere).
Status name_installed_version(const std::filesystem::path& install_dir, std::string_view version);

// The release whose first start failed here and was undone, kept beside the programs
// ({"version", "told"}) until a later installation is confirmed: the updater offers it no more and
// tells the user once.
Status record_rollback(const std::filesystem::path& install_dir, std::string_view failed_version);
std::optional<RolledBack> read_rollback(const std::filesystem::path& install_dir);
Status mark_rollback_told(const std::filesystem::path& install_dir);

}  // namespace tovana::platform
