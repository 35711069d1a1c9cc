/*
 * Migrates a legacy workspace into a new encrypted database. MigrateLegacy authenticates against
 * the legacy store, replays its set-up and profiles into a temporary encrypted file, renames that
 * file into place once its log is empty, and writes the new vault record. The legacy files are
 * zeroed and removed by secureRemove only after the new store reopens and passes its integrity
 * check.
 */
#include "storage/legacy.h"

#include <algorithm>
#include <vector>

#include <fmt/format.h>

#include <map>

#include "common/files.h"
#include "common/ids.h"
#include "common/os.h"
#include "common/scope_exit.h"
#include "storage/database_files.h"
#include "storage/profiles.h"
#include "storage/vault_access.h"
#include "storage/vault_state.h"

namespace tovana::storage {

// Zeroes the file's bytes in 64 KiB writes before unlinking it; an absent path is success, and a
// failed open or write only cuts the overwrite short.
Status secureRemove(const std::string& path) {
  auto size = os::entrySize(path);
  if (!size) return {};
  // A link is only deleted, never used to overwrite another file.
  if (auto opened = os::openForOverwrite(path); opened.ok()) {
    static const std::vector<char> zeros(65536, 0);
    uint64_t done = 0;
    while (done < *size) {
      const size_t n = static_cast<size_t>(std::min<uint64_t>(*size - done, zeros.size()));
      if (!opened->writeAt(zeros.data(), n, done).ok()) break;
      done += n;
    }
    (void)opened->flush();
  }
  if (os::entryKind(path) == os::EntryKind::missing) return errorf("remove {}: No such file or directory", path);
  return os::removeFile(path);
}

Result<BootstrapResponse> MigrateLegacy(Vault& v, const Context& ctx, std::string_view email,
                                        std::string_view password) {
  VaultAccess vault(v);
  std::unique_lock<VaultMutex> lock(vault.mutex());
  // The vault mutex is held for the whole migration; any state but migration-required is refused.
  if (vault.stateLocked() != kStateMigrationRequired) return Error("legacy migration is not required");

  auto opened = OpenStore(ctx, vault.dataDir());
  // A legacy store that will not open is reported like a wrong password.
  if (!opened.ok()) return Error(errInvalidCredentials);
  StorePtr legacy = *opened;
  ScopeExit legacyCloser([&] { (void)legacy->Close(); });

  if (!Authenticate(ctx, *legacy, email, password).ok()) return Error(errInvalidCredentials);

  TOVANA_ASSIGN(BootstrapResponse legacyBoot, Bootstrap(ctx, *legacy));
  struct Admin {
    std::string name, email;
  };
  // The earliest administrator supplies the new admin's name and email; a store without one fails.
  TOVANA_ASSIGN(Admin admin, legacy->withConn(ctx, [](Conn& c) -> Result<Admin> {
    TOVANA_ASSIGN(Stmt st, c.prepare("SELECT name,email FROM administrators ORDER BY created_at LIMIT 1"));
    TOVANA_ASSIGN(bool row, st.step());
    if (!row) return Error("read legacy administrator: no administrator");
    return Admin{st.text(0), st.text(1)};
  }));

  // The first local profile, if any, seeds the workspace fields.
  const Profile* local = nullptr;
  for (const Profile& p : legacyBoot.profiles) {
    if (p.kind == "local") {
      local = &p;
      break;
    }
  }
  SetupRequest req;
  req.idempotencyKey = kMigrationIdempotencyKey;
  if (local != nullptr) {
    req.workspaceName = local->name;
    req.organization = local->organization;
    req.scopeType = local->scopeType;
    req.scopeName = local->scopeName;
    req.divisionKey = local->divisionKey;
  }
  req.adminName = admin.name;
  req.adminEmail = admin.email;
  req.adminPassword = std::string(password);
  req.telemetry = legacyBoot.telemetry;
  // Wipes the copied password on every return.
  ScopeExit passwordWipe([&] { zeroBytes(req.adminPassword); });

  const Instant now = vault.now();
  TOVANA_ASSIGN(NewEnvelope fresh, newVaultEnvelope(password, now));
  fresh.envelope.migratedAt = formatTimestamp(now);

  TOVANA_ASSIGN(std::string id, newID());
  // A unique temporary name; the scope guard closes the store and removes it with its companions
  // on any failure until keepTemp is set.
  const std::string tempPath = joinPath(vault.dataDir(), ".migration-" + id + ".db");
  StorePtr temp;
  bool keepTemp = false;
  ScopeExit tempCleanup([&] {
    if (temp) (void)temp->Close();
    if (!keepTemp) removeDatabaseFiles(tempPath);
  });

  TOVANA_ASSIGN(temp, openEncryptedStore(ctx, tempPath, fresh.key));
  if (vault.clock()) temp->setClock(vault.clock());  // set-up rows and profiles carry the migration time
  TOVANA_TRY(Setup(ctx, *temp, req));

  // Old profile ids are mapped to new ones, so the legacy active profile can be chosen again; a
  // failure to set it is ignored.
  std::map<std::string, std::string> newIDs;  // legacy profile id -> new profile id
  if (auto boot = Bootstrap(ctx, *temp); boot.ok() && boot->active && local != nullptr) {
    newIDs[local->id] = boot->active->id;
  }
  for (const Profile& p : legacyBoot.profiles) {
    if (p.kind != "cloud") continue;
    TOVANA_ASSIGN(UpsertResult up, UpsertCloudProfile(ctx, *temp, p.name, p.organization, p.cloudURL, p.connectionOK,
                                                      p.launchPath.empty() ? "/login" : p.launchPath));
    newIDs[p.id] = up.profile.id;
  }
  if (legacyBoot.active) {
    if (auto it = newIDs.find(legacyBoot.active->id); it != newIDs.end() && !it->second.empty()) {
      (void)SetActiveProfile(ctx, *temp, it->second);
    }
  }
  TOVANA_TRY(temp->IntegrityCheck(ctx));

  auto checkpoint = temp->checkpointComplete(ctx);
  // Only a completed checkpoint leaves every commit in the file itself, which the rename below
  // needs.
  const bool selfContained = checkpoint.ok() && *checkpoint;
  (void)temp->Close();
  temp.reset();
  (void)legacy->Close();

  // Only a database whose log is empty is complete in its own file.
  if (!selfContained || walHoldsFrames(tempPath)) {
    return Error("commit encrypted desktop database: its write-ahead log still holds committed frames");
  }
  const std::string finalPath = vault.databasePath();
  TOVANA_TRY(renameDurable(tempPath, finalPath));
  // Set only once the rename succeeded, so a failed rename still removes the temporary files.
  keepTemp = true;
  (void)removeFile(tempPath + "-wal");
  (void)removeFile(tempPath + "-shm");
  // An unprotected final file is removed, leaving the legacy files as the only copy.
  if (auto protect = os::restrictToOwner(finalPath); !protect.ok()) {
    Error e = protect.error().wrap("protect encrypted desktop database");
    removeDatabaseFiles(finalPath);
    return e;
  }
  if (auto w = vault.writeEnvelope(fresh.envelope); !w.ok()) {
    removeDatabaseFiles(finalPath);
    return w.error();
  }

  // The legacy file is the only copy until the new workspace has opened and passed its check.
  auto undo = [&](Error e) -> Error {
    (void)removeFile(vault.recordPath());
    removeDatabaseFiles(finalPath);
    (void)fsyncPath(vault.dataDir());
    return e;
  };
  auto reopened = openExistingEncryptedStore(ctx, finalPath, fresh.key);
  // If the renamed file does not reopen with the new key or fails its check, undo removes the
  // record and the new files, so only the legacy files remain.
  if (!reopened.ok()) return undo(reopened.error());
  StorePtr store = *reopened;
  if (auto ic = store->IntegrityCheck(ctx); !ic.ok()) {
    (void)store->Close();
    return undo(ic.error());
  }

  const std::string legacyPath = vault.legacyPath();
  // Each legacy file and companion is zeroed and removed; failures are ignored, as the new
  // workspace already stands.
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) (void)secureRemove(legacyPath + suffix);
  (void)fsyncPath(vault.dataDir());

  vault.installStoreLocked(store);
  TOVANA_ASSIGN(BootstrapResponse boot, Bootstrap(ctx, *store));
  boot.vaultState = kStateUnlocked;
  return boot;
}

}  // namespace tovana::storage
