#include "storage/restore.h"

#include <cstdlib>
#include <cstring>
#include <optional>
#include <mutex>
#include <vector>

#include "common/files.h"
#include "common/ids.h"
#include "common/os.h"
#include "common/scope_exit.h"
#include "common/text.h"
#include "storage/database_files.h"
#include "storage/passwords.h"
#include "storage/restore_files.h"
#include "storage/store.h"
#include "storage/vault_access.h"
#include "storage/vault_state.h"

namespace tovana::storage {

namespace {

// Creates `path` (it must not exist) with mode 0600 and writes and syncs `data`.
bool writeNewFile(const std::string& path, const SecureBytes& data) {
  auto created = os::createNew(path);
  if (!created.ok()) return false;
  bool ok = created->writeAll(data.data(), data.size()).ok();
  ok = ok && created->flush().ok();
  ok = created->close().ok() && ok;
  return ok;
}

// The manifest's time as the API writes instants. Only years 1700 to 2200 are converted: an Instant
// holds about 1678 to 2261, and an overflow must never produce a wrong time.
std::string instantText(const std::string& text) {
  const int year = text.size() >= 4 ? std::atoi(text.substr(0, 4).c_str()) : 0;
  if (year < 1700 || year > 2200) return kZeroInstantText;
  auto parsed = parseTimestamp(text);
  return parsed ? formatTimestamp(*parsed) : kZeroInstantText;
}

}  // namespace

namespace {

// A backup's payload is read whole (its seal covers it all), and costs as much memory as the file:
// one such read at a time.
std::mutex gPayloadRead;

// Reads up to `n` bytes at `out`; the count read (short when the file ended), or nullopt on a
// read error.
std::optional<size_t> readUpTo(os::File& file, uint8_t* out, size_t n) {
  size_t got = 0;
  while (got < n) {
    auto r = file.read(out + got, n - got);
    if (!r.ok()) return std::nullopt;
    if (*r == 0) break;  // the file shrank meanwhile: what is there is judged
    got += *r;
  }
  return got;
}

}  // namespace

Result<DecodedBackup> decodeBackup(std::string_view sourcePath, std::string_view password) {
  // Only a regular file is read: a pipe would block the request for ever and a device such as
  // /dev/zero would be read until memory runs out.
  // The file is opened without waiting (a pipe at the name never blocks the open) and judged by
  // what was opened, so nothing can be swapped in between the check and the read. A file larger
  // than any backup of a workspace within its limits is not read at all; any other is read in
  // steps, each only once the one before it holds: the prefix (a file that is not a backup costs
  // no more), the header, and the payload once the password has derived the key.
  const std::string path = trim(sourcePath);
  const Error unreadable("the backup file could not be opened");
  uint64_t fileSize = 0;
  auto openedFile = os::openRegularForRead(path, &fileSize);
  if (!openedFile.ok()) return unreadable;
  os::File fd = std::move(*openedFile);
  if (fileSize > kMaxBackupFileSize) return Error("this is not a Tovana backup");

  uint8_t prefix[kBackupPrefixSize];
  auto got = readUpTo(fd, prefix, sizeof prefix);
  if (!got) return unreadable;
  TOVANA_ASSIGN(uint32_t headerLen, backupHeaderLength(prefix, *got, fileSize));
  SecureBytes head(kBackupPrefixSize + headerLen);
  std::memcpy(head.data(), prefix, sizeof prefix);
  got = readUpTo(fd, head.data() + kBackupPrefixSize, headerLen);
  if (!got) return unreadable;

  DecodedBackup out;
  TOVANA_ASSIGN(out.header, readBackupHeader(head.data(), kBackupPrefixSize + *got, fileSize));
  auto envelope = envelopeFromJSON(out.header.envelope);
  if (!envelope.ok()) return Error(kBackupChanged);
  auto key = deriveVaultKey(password, *envelope);
  if (!key.ok()) return Error(kBackupChanged);

  std::lock_guard<std::mutex> one(gPayloadRead);
  // At most the size the file had when it was opened.
  SecureBytes file(static_cast<size_t>(fileSize));
  std::memcpy(file.data(), head.data(), head.size());
  got = readUpTo(fd, file.data() + head.size(), file.size() - head.size());
  if (!got) return unreadable;
  file.truncate(head.size() + *got);
  TOVANA_ASSIGN(OpenedBackup opened, openBackupPayload(file, out.header, *key));
  out.envelope = std::move(*envelope);
  out.manifest = std::move(opened.manifest);
  out.database = std::move(opened.database);
  out.key = std::move(*key);
  return out;
}

Result<BackupInfo> InspectBackup(std::string_view sourcePath, std::string_view password) {
  TOVANA_ASSIGN(DecodedBackup decoded, decodeBackup(sourcePath, password));
  decoded.key.wipe();
  decoded.database.wipe();
  BackupInfo info;
  info.version = decoded.manifest.version;
  info.createdAt = instantText(decoded.manifest.createdAt);
  info.schemaVersion = decoded.manifest.schemaVersion;
  return info;
}

Result<std::string> AuthenticateAny(const Context& ctx, Store& store, std::string_view password) {
  struct Row {
    std::string id, hash;
  };
  // The rows are read first and verified after the connection is released: each verification is
  // a full Argon2id run.
  auto rows = store.withConn(ctx, [](Conn& c) -> Result<std::vector<Row>> {
    TOVANA_ASSIGN(Stmt st, c.prepare("SELECT id, password_hash FROM administrators ORDER BY created_at"));
    std::vector<Row> out;
    for (;;) {
      TOVANA_ASSIGN(bool row, st.step());
      if (!row) break;
      auto id = st.optText(0);
      auto hash = st.optText(1);
      if (id && hash) out.push_back({*id, *hash});
    }
    return out;
  });
  if (!rows.ok()) return rows.error();
  for (auto& r : *rows) {
    const bool match = verifyPassword(r.hash, password);
    zeroBytes(r.hash);
    if (match) return r.id;
  }
  return Error(errInvalidCredentials);
}

Result<BootstrapResponse> RestoreBackup(Vault& v, const Context& ctx, std::string_view sourcePath,
                                        std::string_view password) {
  VaultAccess vault(v);
  // The expensive work (read, key derivation, decryption, hashing) runs before the lock.
  TOVANA_ASSIGN(DecodedBackup backup, decodeBackup(sourcePath, password));

  std::unique_lock<VaultMutex> lock(vault.mutex());
  const RestoreFiles f(vault.dataDir());

  auto id = newID();
  if (!id.ok()) return Error("the restored workspace could not be prepared");
  const std::string staging = joinPath(f.dir, ".restore-" + *id + ".db");
  ScopeExit stagingCleanup([&] { removeDatabaseFiles(staging); });

  const bool written = writeNewFile(staging, backup.database);
  backup.database.wipe();
  if (!written) return Error("the restored workspace could not be prepared");

  bool stagedSelfContained = false;
  {
    auto staged = openExistingEncryptedStore(ctx, staging, backup.key);
    if (!staged.ok()) return Error("the backup database could not be opened");
    StorePtr s = *staged;
    if (!s->IntegrityCheck(ctx).ok()) {
      (void)s->Close();
      return Error("the backup database did not pass its integrity check");
    }
    if (!AuthenticateAny(ctx, *s, password).ok()) {
      (void)s->Close();
      return Error(errInvalidCredentials);
    }
    // Opening may have brought an older schema up to date: those frames must reach the file.
    auto complete = s->checkpointComplete(ctx);
    stagedSelfContained = complete.ok() && *complete;
    TOVANA_TRY(s->Close());
  }

  if (vault.storeLocked()) TOVANA_TRY(vault.closeStoreLocked());

  // Left-overs of an earlier restore: copies of a workspace that stands in full under the final
  // names are deleted; where a final file is missing they are the workspace and come back.
  TOVANA_TRY(recoverInterruptedRestore(f.dir));
  if (f.finalsPresent()) f.removeRollbacks();

  if (!moveCurrentAside(f)) return Error("the current workspace could not be staged for restore");

  auto failWith = [&](Error e) -> Error {
    rollback(f);
    return e;
  };

  if (!stagedSelfContained || walHoldsFrames(staging) || !fsyncPath(staging).ok() ||
      !renameDurable(staging, f.db).ok()) {
    return failWith(Error("the restored workspace could not be committed"));
  }
  if (auto w = vault.writeEnvelope(backup.envelope); !w.ok()) return failWith(w.error());

  // Nothing but the restored database's own (empty) log may be read with it.
  (void)removeFile(f.wal);
  (void)removeFile(f.shm);
  auto reopened = openExistingEncryptedStore(ctx, f.db, backup.key);
  backup.key.wipe();
  if (!reopened.ok()) return failWith(Error("the restored workspace could not be reopened"));
  StorePtr store = *reopened;
  if (!AuthenticateAny(ctx, *store, password).ok()) {
    (void)store->Close();
    return failWith(Error(errInvalidCredentials));
  }

  vault.installStoreLocked(store);
  f.removeRollbacks();
  (void)fsyncPath(f.dir);
  TOVANA_ASSIGN(BootstrapResponse boot, Bootstrap(ctx, *store));
  boot.vaultState = kStateUnlocked;
  return boot;
}


}  // namespace tovana::storage
