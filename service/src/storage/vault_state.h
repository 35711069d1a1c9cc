// The four states of a data directory's workspace as the vault reports them, and the failures that
// name a state the operation cannot run in.
#pragma once

#include "common/error.h"

namespace tovana::storage {

extern const Sentinel errVaultLocked;         // "desktop workspace is locked"
extern const Sentinel errMigrationRequired;   // "desktop workspace requires encrypted migration"
// errAlreadyConfigured and errInvalidCredentials: setup.h; errProfileNotFound: profiles.h.

inline constexpr const char* kStateUnlocked = "unlocked";
inline constexpr const char* kStateLocked = "locked";
inline constexpr const char* kStateMigrationRequired = "migration_required";
inline constexpr const char* kStateUnconfigured = "unconfigured";

}  // namespace tovana::storage
