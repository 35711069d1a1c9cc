// Routes that move whole workspaces: the one-time legacy migration, writing an encrypted backup,
// inspecting a backup and restoring one. Every vault failure becomes one fixed message with its
// code; none of these routes is gated on an open store, since each works while locked.
#pragma once

#include <chrono>
#include <string>

#include "api/router.h"
#include "api/service_deps.h"

namespace tovana::api {

// The "duration_bucket" of a "backup_result" event for the time a backup request took.
std::string telemetryDurationBucket(std::chrono::steady_clock::duration elapsed);

// Attaches "migrateVault", "createBackup", "inspectBackup" and "restoreBackup".
void registerBackupRoutes(Router& router, const ServiceDeps& deps);

}  // namespace tovana::api
