// Supervision of the local service: one start launches the service program with a fresh token
// and the private data folder; one monitor per start reads the child's events and turns them into
// the runtime snapshot ("ready" with the service's address, or "failed" with a support code).
// Every recorded failure also appends one line to the failure log.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/runtime_state.h"
#include "platform/launcher.h"

namespace tovana::shell {

inline constexpr Failure kSupervisorUnavailable{"SUPERVISOR_UNAVAILABLE",
                                                "The desktop process supervisor is unavailable."};
inline constexpr Failure kAppDataDirUnavailable{"APP_DATA_DIR_UNAVAILABLE",
                                                "Tovana could not resolve its private data directory."};
inline constexpr Failure kAppDataDirCreateFailed{"APP_DATA_DIR_CREATE_FAILED",
                                                 "Tovana could not prepare its private data directory."};
inline constexpr Failure kServiceMissing{"LOCAL_SERVICE_MISSING",
                                         "The Tovana local service is missing from this installation."};
inline constexpr Failure kServiceSpawnFailed{"LOCAL_SERVICE_SPAWN_FAILED",
                                             "The Tovana local service could not be started."};
inline constexpr Failure kServiceReadyInvalid{"LOCAL_SERVICE_READY_INVALID",
                                              "The local service returned an invalid readiness message."};
inline constexpr Failure kServiceStoppedUnexpectedly{"LOCAL_SERVICE_STOPPED",
                                                     "The Tovana local service stopped unexpectedly."};
inline constexpr Failure kServiceHasStopped{"LOCAL_SERVICE_STOPPED", "The Tovana local service has stopped."};
inline constexpr Failure kVaultOpenFailed{"LOCAL_VAULT_OPEN_FAILED",
                                          "Tovana could not open the encrypted local workspace."};
inline constexpr Failure kPortUnavailable{"LOCAL_PORT_UNAVAILABLE",
                                          "Tovana could not reserve a private local connection."};
inline constexpr Failure kServiceConfigurationInvalid{
    "LOCAL_SERVICE_CONFIGURATION_INVALID", "The local service received an invalid startup configuration."};
inline constexpr Failure kServiceStartFailed{"LOCAL_SERVICE_START_FAILED",
                                             "The Tovana local service could not finish starting."};
// The programs beside this one may not be a pair of one release (an update there could not be
// finished or undone): the service is not started beside this program.
inline constexpr Failure kUpdateUnfinished{
    "UPDATE_UNFINISHED",
    "Tovana could not finish installing an update. Close every Tovana window, then start Tovana again."};

inline constexpr const char* kServiceProgramName = "tovana-local-service";
inline constexpr const char* kFailureLogName = "tovana-desktop.log";
// Bounds on what a monitor keeps of the child's output.
inline constexpr size_t kStderrKeep = 16384;
inline constexpr size_t kLineRestMax = 16384;

// Starts (or restarts) the local service: voids every report of earlier starts, kills the old
// child, resets the snapshot to "starting", prepares the data folder (mode 0700), makes a token,
// launches the service beside the executable and starts its monitor. Never fails: every failure
// is recorded in the snapshot and the log. An application whose service is held launches nothing
// and records the reason it was held. Call it on one thread only (the window's main thread):
// the service is tied to the life of the launching thread.
void start_local_service(const AppHandle& app);

// Stops the service for good before the program starts again or ends: reports of the current
// start are voided, the child is killed and its end awaited (at most 10 seconds), so that a new
// service never waits on the old one's hold of the workspace. Main thread only.
void stop_local_service_and_wait(Application& app);

// Records a failure of the start of generation `g`: nothing at all when `g` is no longer current;
// otherwise the snapshot becomes "failed" (unless its lock is poisoned) and one line is appended
// to the failure log (failures of the log itself are ignored). Safe from any thread.
void record_service_failure(Application& app, uint64_t g, const Failure& failure);

// Reads the events of one start's child until its channel closes (see the .cpp for the rules).
// The monitor runs on whichever thread delivers the channel's events; it keeps the handle.
void monitor_local_service(std::shared_ptr<platform::ChildEventChannel> events, AppHandle app, uint64_t g,
                           std::string token);

// Appends `chunk` to `buffer` and takes out every line ended by a line feed (a carriage return
// before it is dropped too), as UTF-8 with invalid sequences replaced. An unfinished rest longer
// than kLineRestMax bytes is dropped.
std::vector<std::string> drain_complete_lines(std::string& buffer, std::string_view chunk);

struct ReadyPayload {
  std::string address;
  std::string version;
};

struct ReadyLine {
  enum class Kind { not_ready, payload, invalid };
  Kind kind = Kind::not_ready;
  ReadyPayload payload;  // set for Kind::payload
};

// "TOVANA_DESKTOP_READY " followed by {"address":..,"version":..} (other members ignored, a
// member given twice refused) or by an array of exactly those two strings.
ReadyLine parse_ready_line(std::string_view line);

// Chooses the support code of a service that ended before its readiness line from the start of
// its standard error.
Failure classify_startup_failure(std::string_view stderr_bytes);

// Appends the line of `code` to the failure log; failures of the log itself are ignored.
void append_failure_line(const Application& app, std::string_view code);

// The failure log's line: "timestamp=<seconds, 0 if negative> version=<app version>
// support_code=<code>\n".
std::string failure_log_line(int64_t unix_seconds, std::string_view code);

// Two random version-4 ids as 64 lower-case hexadecimal digits, from the system's random source.
Result<std::string> make_token();

}  // namespace tovana::shell
