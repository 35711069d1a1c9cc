// The updater's Linux half: the replacement of the two programs beside the executable (HTTPS is
// platform/curl_update_fetcher.h).
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/curl_update_fetcher.h"
#include "platform/updates.h"

namespace tovana::platform {


// The replacement of the two programs beside the executable is journalled, so that a crash, a
// power cut or a closed window at any point leaves a state that the next start completes to a
// matching pair of one release. The journal (kUpdateJournal, beside the programs) holds one step:
//   replacing  the new programs are written and synced beside the old ones (".<name>.update"),
//              the old ones are kept under a second name (".<name>.previous"); renames may have
//              begun. The next start finishes them.
//   installed  the new pair is in place, the previous pair kept until the new desktop program has
//              started the new service and seen it ready once.
//   restoring  the previous pair is being put back. The next start finishes that.
// The later words ("installed", "restoring") wait beside it as spares written before any rename,
// so that every step after "replacing" is a rename and a full disk cannot stop one half-way.
// Without a journal, ".update" and ".previous" files are leftovers of an install that never
// renamed anything: the next start removes them. A journal that is not one of its words in a small
// regular file (a link, a FIFO, a folder, other bytes) is unreadable: when the programs in place
// are still a pair of one release it is set aside (".unreadable") and the start goes on.
// One install, confirmation or restore runs at a time in a folder, also across programs.
inline constexpr const char* kUpdateJournal = ".tovana-update.journal";
// The release whose first start failed and was undone here: {"version": "x.y.z", "told": bool}.
inline constexpr const char* kUpdateRollback = ".tovana-update.rolled-back";

// Replaces the two programs of `entries` in `dir`: each new program is written beside its old one
// with the old one's mode and synced, the old ones are kept under a second name, the journal is
// written, then the new ones are renamed into place and the journal says so. A failed rename puts
// the previous pair back: a failure always leaves the previous pair in place. `reached` (may be
// empty) is told each step as it completes: "written", "kept", "journal", "renamed <name>" for each
// program, "installed". An install is refused while an earlier one waits for its first start, and
// while another one runs.
Status replace_programs(const std::filesystem::path& dir, const std::vector<PackageEntry>& entries,
                        const std::function<void(std::string_view)>& reached = {});

// What the start found. `trial`: the pair in place was installed and has not yet seen its service
// ready; the caller confirms it or puts the previous pair back.
struct ProgramsRecovery {
  bool trial = false;
  bool journal_set_aside = false;  // an unreadable journal was moved out of the way
};

// How long a start waits for the folder's lock that another program holds while an update there
// is unfinished: far longer than an install, confirmation or restore holds it.
inline constexpr std::chrono::milliseconds kInstallLockWait{15000};

// Run at every start of the desktop program, before it starts the service: finishes an
// interrupted replacement or an interrupted restore, and removes the leftovers of an install that
// never renamed anything. When another program holds the folder and a journal is there, waits up
// to `lock_wait` for it. A failure means the programs in place may not be a pair of one release:
// the service must not be started beside this program.
Result<ProgramsRecovery> recover_programs(const std::filesystem::path& dir,
                                          std::chrono::milliseconds lock_wait = kInstallLockWait);

// The new pair started its service and saw it ready: the previous pair, the journal and the record
// of an earlier rollback go.
Status confirm_programs(const std::filesystem::path& dir);

// The new pair could not start its service: the previous pair goes back in place. `reached` (may
// be empty) is told "journal", then "restored <name>" for each program.
Status restore_previous_programs(const std::filesystem::path& dir,
                                 const std::function<void(std::string_view)>& reached = {});

// The release whose first start failed, after which the previous pair went back in place. The
// record stays (so that the release is not offered again) until a later install is confirmed.
Status record_rollback(const std::filesystem::path& dir, std::string_view failed_version);
// None when there is no record or it cannot be read.
std::optional<RolledBack> read_rollback(const std::filesystem::path& dir);
Status mark_rollback_told(const std::filesystem::path& dir);

// The path of the running executable, as it was started.
Result<std::filesystem::path> executable_path();

// A start that replaced the running program's own file goes on as the program now at `path`
// (with the same arguments); nothing happens when the running program is that file.
Status run_current_program(const std::filesystem::path& path, char** argv);

// The folder of the running executable.
Result<std::filesystem::path> executable_dir();

}  // namespace tovana::platform
