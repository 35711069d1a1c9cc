/*
 * Moves the data directory's database, its -wal and -shm files and its vault record to ".rollback"
 * names and back again. moveCurrentAside clears the final names before new files go in. rollback
 * removes whatever stands there and brings the moved files back. recoverInterruptedRestore does
 * the same on its own, but only when rollback files exist while the database or the vault record
 * is missing.
 */
#include "storage/restore_files.h"

#include "common/files.h"
#include "common/os.h"
#include "storage/store.h"
#include "storage/vault_record.h"

namespace tovana::storage {

RestoreFiles::RestoreFiles(const std::string& dir)
    : dir(dir),
      db(joinPath(dir, kWorkspaceDatabaseName)),
      wal(db + "-wal"),
      shm(db + "-shm"),
      vault(joinPath(dir, kVaultRecordName)),
      dbRollback(db + kRollbackSuffix),
      walRollback(wal + kRollbackSuffix),
      shmRollback(shm + kRollbackSuffix),
      vaultRollback(vault + kRollbackSuffix) {}

bool RestoreFiles::anyRollback() const {
  return pathExists(dbRollback) || pathExists(walRollback) || pathExists(shmRollback) || pathExists(vaultRollback);
}

// Only these two files count: a database may have no -wal or -shm at all.
bool RestoreFiles::finalsPresent() const { return fileExists(db) && fileExists(vault); }

void RestoreFiles::removeRollbacks() const {
  for (const std::string* p : {&dbRollback, &walRollback, &shmRollback, &vaultRollback}) (void)removeFile(*p);
}

namespace {

bool renameIfPresent(const std::string& from, const std::string& to) {
  // A missing source counts as success, so an absent log or index never fails a move.
  if (!pathExists(from)) return true;
  return os::replaceFile(from, to).ok();
}

// Brings the rollback files back under the final names, replacing what stands there; a database
// that comes back gets exactly its own log and index (or none).
void moveRollbackBack(const RestoreFiles& f) {
  // The current log and index go first, so a returning database that had neither is not left
  // beside another database's.
  if (pathExists(f.dbRollback)) {
    (void)removeFile(f.wal);
    (void)removeFile(f.shm);
    (void)os::replaceFile(f.dbRollback, f.db);
    (void)renameIfPresent(f.walRollback, f.wal);
    (void)renameIfPresent(f.shmRollback, f.shm);
  }
  (void)renameIfPresent(f.vaultRollback, f.vault);
  (void)fsyncPath(f.dir);
}

}  // namespace

void rollback(const RestoreFiles& f) {
  // Errors are ignored here because some of these files are expected to be missing.
  for (const std::string* p : {&f.db, &f.wal, &f.shm, &f.vault}) (void)removeFile(*p);
  moveRollbackBack(f);
}

bool moveCurrentAside(const RestoreFiles& f) {
  if (fileExists(f.db)) {
    // If this move fails, nothing has been moved yet, so returning is enough.
    if (!os::replaceFile(f.db, f.dbRollback).ok()) return false;
    if (!renameIfPresent(f.wal, f.walRollback) || !renameIfPresent(f.shm, f.shmRollback)) {
      moveRollbackBack(f);
      return false;
    }
  }
  if (fileExists(f.vault) && !os::replaceFile(f.vault, f.vaultRollback).ok()) {
    moveRollbackBack(f);
    return false;
  }
  (void)fsyncPath(f.dir);
  return true;
}

Status recoverInterruptedRestore(const std::string& dataDir) {
  RestoreFiles f(dataDir);
  // No rollback files means no restore was cut short. If both final files exist, the restore had
  // committed and the rollback files are left as they are.
  if (!f.anyRollback() || f.finalsPresent()) return {};
  moveRollbackBack(f);
  return {};
}

}  // namespace tovana::storage
