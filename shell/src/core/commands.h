// The desktop program's own commands for the pages (desktop_runtime, save_xlsx,
// restart_local_service), their dispatch by exact name with the arguments decoded before a
// command runs, and the window-event handler that stops the local service.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/runtime_state.h"

namespace tovana::shell {

inline constexpr const char* kRuntimeUnavailable = "Desktop runtime state is unavailable.";
inline constexpr const char* kXlsxExtensionRequired = "Tovana exports must use the .xlsx extension.";
inline constexpr const char* kXlsxSaveFailed = "Tovana could not save the Excel file.";

// The answer of one command: on success `text` is the JSON result, on failure the plain error
// text that the page's invoke rejects with.
struct CommandReply {
  bool ok = false;
  std::string text;
};

// Runs the command named exactly `name` with `args_json` (one JSON object; ignored by the
// commands that take none). Returns nothing when the name is not one of the three, so that the
// caller answers it. Arguments that are missing or of the wrong kind are refused before the
// command runs. Call it on the window's main thread, one command at a time.
std::optional<CommandReply> command_handler(const AppHandle& app, std::string_view name, std::string_view args_json);

// The snapshot's JSON text, or kRuntimeUnavailable when its lock is poisoned.
Result<std::string> desktop_runtime(RuntimeState& state);

// Writes `bytes` to `path` (whose ASCII-lower-cased form must end in ".xlsx") through a temporary
// file beside it, mode 0600, that is synced and then renamed over the target, so a failed write
// leaves an existing file as it was (on Windows: FlushFileBuffers, then MoveFileExW with
// MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH; the file's DACL the user's alone). Only a
// full path that a save dialog granted (core/save_grants.h) is written, and the grant is used up
// by the attempt. Errors are kXlsxExtensionRequired and kXlsxSaveFailed; the system's reason is
// not passed on.
Status save_xlsx(const std::string& path, std::string_view bytes);

// Starts the local service again; the outcome shows in the snapshot.
void restart_local_service(const AppHandle& app);

enum class WindowEvent { destroyed, other };

// On the window's destruction: voids the current start's reports and kills the local service.
// Every other event is ignored. The snapshot is left as it is.
void on_window_destroyed(Application& app, WindowEvent event);

}  // namespace tovana::shell
