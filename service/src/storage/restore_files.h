// The data directory's files during a restore: the final database (with its log and index) and
// vault record, the ".rollback" names they are moved aside to, moving them aside and back, and the
// recovery of a restore that was cut short. Knows nothing of the vault itself, which runs the
// recovery once it holds its directory.
#pragma once

#include <string>

#include "common/error.h"

namespace tovana::storage {

inline constexpr const char* kRollbackSuffix = ".rollback";

// The data directory's final files and the names they are moved aside to during a restore. The
// database travels with its write-ahead log and its index so that a log is never replayed onto a
// database it does not belong to.
struct RestoreFiles {
  explicit RestoreFiles(const std::string& dir);

  std::string dir, db, wal, shm, vault, dbRollback, walRollback, shmRollback, vaultRollback;

  bool anyRollback() const;
  bool finalsPresent() const;
  void removeRollbacks() const;
};

// The failed restore's files go, the moved-aside ones come back.
void rollback(const RestoreFiles& f);
// Moves the current database (with its log and index) and then the vault record aside. On a
// failure everything moved so far is moved back.
bool moveCurrentAside(const RestoreFiles& f);

// Puts a data directory left by an interrupted restore back as it was before that restore: where
// ".rollback" files exist and the final database or vault record is missing, the rollback files
// are moved back over whatever stands under the final names. Where both final files exist the
// restore had committed and nothing is done. The vault runs this once it holds its directory.
Status recoverInterruptedRestore(const std::string& dataDir);

}  // namespace tovana::storage
