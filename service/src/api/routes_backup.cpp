/*
 * Handles the four routes that move whole workspaces, over one shared object that holds the vault
 * and the telemetry trigger. Each handler binds the JSON body's fields into locals through
 * JsonFields and answers 400 with its own code when the body does not read. It then calls one
 * storage operation and maps a failure to a fixed message. Passwords sit in WipedString locals.
 * Only createBackup and migrateVault queue telemetry, and only inspectBackup never passes the
 * vault.
 */
#include "api/routes_backup.h"

#include "api/answers.h"
#include "api/json.h"
#include "api/telemetry_queue.h"
#include "common/secure_bytes.h"
#include "storage/backup.h"
#include "storage/legacy.h"
#include "storage/restore.h"
#include "storage/setup.h"
#include "storage/vault.h"

namespace tovana::api {

// The bucket is chosen by strict less-than, so exactly 1 s lands in "under_5s", 4.2 s in
// "under_5s" and exactly 30 s in "30s_plus".
std::string telemetryDurationBucket(std::chrono::steady_clock::duration elapsed) {
  using namespace std::chrono_literals;
  if (elapsed < 1s) return "under_1s";
  if (elapsed < 5s) return "under_5s";
  if (elapsed < 30s) return "under_30s";
  return "30s_plus";
}

namespace {

struct BackupRoutes {
  storage::VaultPtr vault;
  std::function<void()> telemetryTrigger;

  void migrateVault(Request& req, Response& res) const {
    std::string email;
    WipedString password;
    JsonFields f;
    f.text("email", &email).text("password", &password.value);
    if (!readJSON(req, f).ok()) return writeError(res, 400, "INVALID_REQUEST", errInvalidBody.text);
    auto out = storage::MigrateLegacy(*vault, req.ctx, email, password.value);
    if (!out.ok()) {
      // Only wrong credentials get their own 401; every other migration failure shares the 400
      // message.
      if (out.error().is(storage::errInvalidCredentials)) {
        return writeError(res, 401, "INVALID_CREDENTIALS", "Email or password is incorrect.");
      }
      return writeError(res, 400, "MIGRATION_FAILED", "Tovana could not secure this workspace.");
    }
    // Telemetry for the newly active profile is queued before the answer is written.
    queueWorkspaceOpened(req.ctx, *vault, out->active, telemetryTrigger);
    writeJSON(res, 200, storage::toJSON(*out));
  }

  void createBackup(Request& req, Response& res) const {
    // Timing starts before the body is read, so the bucket covers parsing as well as the backup
    // itself.
    const auto started = std::chrono::steady_clock::now();
    std::string destination;
    JsonFields f;
    f.text("destination", &destination);
    if (!readJSON(req, f).ok()) return writeError(res, 400, "INVALID_BACKUP", errInvalidBody.text);
    auto info = storage::CreateBackup(*vault, req.ctx, destination);
    telemetry_contract::Properties props = telemetry_contract::Properties::object();
    props["result"] = info.ok() ? "success" : "failure";
    props["duration_bucket"] = telemetryDurationBucket(std::chrono::steady_clock::now() - started);
    // The event is queued on success and on failure alike, but not when the body fails to read,
    // since that case returns earlier.
    queueTelemetry(req.ctx, *vault, "backup_result", props, telemetryTrigger);
    if (!info.ok()) {
      // The cause may name paths of the user's disk; the pages get only the fixed sentence.
      if (info.error().is(storage::errVaultLocked)) {
        return writeError(res, 423, "BACKUP_FAILED", "Unlock this workspace before creating a backup.");
      }
      return writeError(res, 400, "BACKUP_FAILED", "Tovana could not create a backup at the selected location.");
    }
    writeJSON(res, 201, storage::backupInfoJSON(*info));
  }

  void inspectBackup(Request& req, Response& res) const {
    std::string source;
    WipedString password;
    JsonFields f;
    f.text("source", &source).text("password", &password.value);
    if (!readJSON(req, f).ok()) return writeError(res, 400, "INVALID_BACKUP", errInvalidBody.text);
    // Reads the backup with only the given source and password; the vault is not passed.
    auto info = storage::InspectBackup(source, password.value);
    if (!info.ok()) {
      return writeError(res, 400, "INVALID_BACKUP", "The selected backup could not be authenticated or read.");
    }
    writeJSON(res, 200, storage::backupInfoJSON(*info));
  }

  void restoreBackup(Request& req, Response& res) const {
    std::string source;
    WipedString password;
    bool confirmed = false;
    JsonFields f;
    f.text("source", &source).text("password", &password.value).boolean("confirmed", &confirmed);
    if (!readJSON(req, f).ok()) return writeError(res, 400, "INVALID_BACKUP", errInvalidBody.text);
    // confirmed stays false unless the body sets it true, so the vault is asked to restore only
    // after an explicit confirmation.
    if (!confirmed) {
      return writeError(res, 400, "RESTORE_CONFIRMATION_REQUIRED",
                        "Confirm that the current workspace will be replaced.");
    }
    auto out = storage::RestoreBackup(*vault, req.ctx, source, password.value);
    if (!out.ok()) {
      return writeError(res, 400, "RESTORE_FAILED",
                        "Tovana could not verify and restore the selected backup. The current workspace was not "
                        "changed.");
    }
    writeJSON(res, 200, storage::toJSON(*out));
  }
};

}  // namespace

void registerBackupRoutes(Router& router, const ServiceDeps& deps) {
  auto routes = std::make_shared<BackupRoutes>(BackupRoutes{deps.vault, deps.telemetryTrigger});
  router.handle("migrateVault", bindRoute(routes, &BackupRoutes::migrateVault));
  router.handle("createBackup", bindRoute(routes, &BackupRoutes::createBackup));
  router.handle("inspectBackup", bindRoute(routes, &BackupRoutes::inspectBackup));
  router.handle("restoreBackup", bindRoute(routes, &BackupRoutes::restoreBackup));
}

}  // namespace tovana::api
