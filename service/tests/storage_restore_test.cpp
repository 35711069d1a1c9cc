// Restore: recovery of a restore cut short, and (with a real vault) inspection, restore and its
// rollback.
#include <gtest/gtest.h>

#include <map>

#include "common/files.h"
#include "storage/restore.h"
#include "support/test_support.h"

namespace tovana::storage {
namespace {

using tovana::testing::readAll;
using tovana::testing::TempDir;
using tovana::testing::writeAll;

// The data directory's contents as name -> bytes.
using Files = std::map<std::string, std::string>;

void lay(const TempDir& dir, const Files& files) {
  for (const auto& [name, data] : files) writeAll(dir.file(name), data);
}

Files contents(const TempDir& dir, std::initializer_list<const char*> names) {
  Files out;
  for (const char* n : names) {
    if (pathExists(dir.file(n))) out[n] = readAll(dir.file(n));
  }
  return out;
}

TEST(RestoreRecovery, InterruptedRestoreIsPutBack) {
  const char* kDb = "tovana-workspace.db";
  const char* kWal = "tovana-workspace.db-wal";
  const char* kShm = "tovana-workspace.db-shm";
  const char* kVault = "tovana-vault.json";
  const char* kDbRb = "tovana-workspace.db.rollback";
  const char* kWalRb = "tovana-workspace.db-wal.rollback";
  const char* kShmRb = "tovana-workspace.db-shm.rollback";
  const char* kVaultRb = "tovana-vault.json.rollback";
  const Files old = {{kDb, "old db"}, {kWal, "old wal"}, {kShm, "old shm"}, {kVault, "old vault"}};

  struct Case {
    const char* name;
    Files before;
    Files after;
  } cases[] = {
      {"stopped after the database was moved aside",
       {{kDbRb, "old db"}, {kWalRb, "old wal"}, {kShmRb, "old shm"}, {kVault, "old vault"}},
       old},
      {"stopped after both were moved aside",
       {{kDbRb, "old db"}, {kWalRb, "old wal"}, {kShmRb, "old shm"}, {kVaultRb, "old vault"}},
       old},
      {"stopped after the backup's database was moved in",
       {{kDb, "new db"}, {kWal, "new wal"}, {kDbRb, "old db"}, {kVaultRb, "old vault"}, {kWalRb, "old wal"}},
       {{kDb, "old db"}, {kWal, "old wal"}, {kVault, "old vault"}}},
      {"stopped with the old database that had no log",
       {{kDb, "new db"}, {kShm, "new shm"}, {kDbRb, "old db"}, {kVaultRb, "old vault"}},
       {{kDb, "old db"}, {kVault, "old vault"}}},
      {"committed: both finals stand, the old copies wait for the next restore",
       {{kDb, "new db"}, {kVault, "new vault"}, {kDbRb, "old db"}, {kVaultRb, "old vault"}},
       {{kDb, "new db"}, {kVault, "new vault"}, {kDbRb, "old db"}, {kVaultRb, "old vault"}}},
      {"nothing to recover", {{kDb, "db"}, {kWal, "wal"}}, {{kDb, "db"}, {kWal, "wal"}}},
  };
  for (const auto& c : cases) {
    TempDir dir;
    lay(dir, c.before);
    ASSERT_TRUE(recoverInterruptedRestore(dir.path()).ok()) << c.name;
    EXPECT_EQ(contents(dir, {kDb, kWal, kShm, kVault, kDbRb, kWalRb, kShmRb, kVaultRb}), c.after) << c.name;
  }
}

}  // namespace
}  // namespace tovana::storage
