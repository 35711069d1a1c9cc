#include "storage/restore.h"

#include <stdio.h>
#include <sys/stat.h>

#include "common/files.h"
#include "storage/store.h"

namespace tovana::storage {

namespace {

constexpr const char* kVaultRecordName = "tovana-vault.json";

bool fileExists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

// The data directory's final files and the names they are moved aside to during a restore. The
// database travels with its write-ahead log and its index so that a log is never replayed onto a
// database it does not belong to.
struct RestoreFiles {
  explicit RestoreFiles(const std::string& dir)
      : dir(dir),
        db(joinPath(dir, kWorkspaceDatabaseName)),
        wal(db + "-wal"),
        shm(db + "-shm"),
        vault(joinPath(dir, kVaultRecordName)),
        dbRollback(db + kRollbackSuffix),
        walRollback(wal + kRollbackSuffix),
        shmRollback(shm + kRollbackSuffix),
        vaultRollback(vault + kRollbackSuffix) {}

  std::string dir, db, wal, shm, vault, dbRollback, walRollback, shmRollback, vaultRollback;

  bool anyRollback() const {
    return pathExists(dbRollback) || pathExists(walRollback) || pathExists(shmRollback) || pathExists(vaultRollback);
  }
  bool finalsPresent() const { return fileExists(db) && fileExists(vault); }
};

void renameIfPresent(const std::string& from, const std::string& to) {
  if (pathExists(from)) (void)::rename(from.c_str(), to.c_str());
}

// Brings the rollback files back under the final names, replacing what stands there; a database
// that comes back gets exactly its own log and index (or none).
void moveRollbackBack(const RestoreFiles& f) {
  if (pathExists(f.dbRollback)) {
    (void)removeFile(f.wal);
    (void)removeFile(f.shm);
    (void)::rename(f.dbRollback.c_str(), f.db.c_str());
    renameIfPresent(f.walRollback, f.wal);
    renameIfPresent(f.shmRollback, f.shm);
  }
  renameIfPresent(f.vaultRollback, f.vault);
  (void)fsyncPath(f.dir);
}

}  // namespace

Status recoverInterruptedRestore(const std::string& dataDir) {
  RestoreFiles f(dataDir);
  if (!f.anyRollback() || f.finalsPresent()) return {};
  moveRollbackBack(f);
  return {};
}

}  // namespace tovana::storage
