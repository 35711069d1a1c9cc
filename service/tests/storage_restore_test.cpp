// Backups of a real workspace, inspection, restore with its rollback, and recovery of a restore cut
// short. Every workspace is a real encrypted store set up through the vault in a temporary folder.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sodium.h>
#include <sqlite3.h>
#ifdef _WIN32
#include <windows.h>
#else
#include <sys/stat.h>
#endif

#include <atomic>
#include <filesystem>
#include <future>
#include <optional>
#include <thread>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>

#include "common/files.h"
#include "common/text.h"
#include "storage/backup.h"
#include "storage/passwords.h"
#include "storage/restore.h"
#include "storage/vault.h"
#include "storage/vault_access.h"
#include "support/test_support.h"

namespace tovana::storage {
namespace {

using tovana::testing::readAll;
using tovana::testing::TempDir;
using tovana::testing::writeAll;

const Context kCtx = Context::background();
const char* const kChanged = "the backup password is incorrect or the file was changed";

const char* kDb = "tovana-workspace.db";
const char* kWal = "tovana-workspace.db-wal";
const char* kShm = "tovana-workspace.db-shm";
const char* kVault = "tovana-vault.json";
const char* kDbRb = "tovana-workspace.db.rollback";
const char* kWalRb = "tovana-workspace.db-wal.rollback";
const char* kShmRb = "tovana-workspace.db-shm.rollback";
const char* kVaultRb = "tovana-vault.json.rollback";

// A data directory with a vault; set up on request with its own workspace name and password.
struct Workspace {
  TempDir dir;
  VaultPtr vault;
  std::string password;

  Workspace() { reopen(); }
  Workspace(const std::string& name, const std::string& pw) : password(pw) {
    reopen();
    SetupRequest req;
    req.idempotencyKey = "setup-" + name;
    req.organization = "Electoral Office";
    req.workspaceName = name;
    req.scopeType = "division";
    req.scopeName = "North";
    req.adminName = "Admin " + name;
    req.adminEmail = "admin@" + name + ".example";
    req.adminPassword = pw;
    req.telemetry = "disabled";
    auto r = vault->Setup(kCtx, req);
    EXPECT_TRUE(r.ok()) << r.error().text();
  }
  // A fresh Vault object on the same directory, as at a new start of the service.
  void reopen() {
    vault.reset();
    auto v = OpenVault(dir.path());
    EXPECT_TRUE(v.ok()) << v.error().text();
    vault = *v;
  }
  StorePtr store() {
    auto s = vault->RequireStore();
    EXPECT_TRUE(s.ok());
    return s.ok() ? *s : nullptr;
  }
  std::string file(const char* name) const { return dir.file(name); }
};

// Written in a transaction of the store, as the service writes, so the search state is kept in the
// same commit and nothing is left for the next open to write.
void addVoter(Store& s, const std::string& regnum) {
  auto r = s.transaction(kCtx, [&](Conn& c) -> Status {
    return c.run(
        "INSERT INTO voters (id, profile_id, regnum, regnum_normalized, created_at, updated_at) "
        "SELECT ?, id, ?, ?, '2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z' FROM profiles WHERE kind = 'local'",
        "v-" + regnum, regnum, regnum);
  });
  ASSERT_TRUE(r.ok()) << r.error().text();
}

std::vector<std::string> voters(Store& s) {
  auto r = s.withConn(kCtx, [](Conn& c) -> Result<std::vector<std::string>> {
    TOVANA_ASSIGN(Stmt st, c.prepare("SELECT regnum FROM voters ORDER BY regnum"));
    std::vector<std::string> out;
    for (;;) {
      TOVANA_ASSIGN(bool row, st.step());
      if (!row) break;
      out.push_back(st.text(0));
    }
    return out;
  });
  EXPECT_TRUE(r.ok());
  return r.ok() ? *r : std::vector<std::string>{};
}

// Names in the data directory that a restore must never leave behind.
std::vector<std::string> leftovers(const TempDir& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(tovana::testing::fsPath(dir.path()))) {
    const std::string n = tovana::testing::utf8Name(e.path());
    if (n.find(".rollback") != std::string::npos || n.rfind(".restore-", 0) == 0) out.push_back(n);
  }
  return out;
}

template <typename T>
std::string errorText(const Result<T>& r) {
  return r.ok() ? "ok" : r.error().text();
}

// Leaves the workspace as a killed service leaves it: the store never closed, so committed
// transactions still stand in its "-wal". Files are copied while the store is open, the vault is
// locked, and the copies are put back.
void killWhileUnlocked(Workspace& w) {
  const std::string db = readAll(w.file(kDb));
  const std::string wal = readAll(w.file(kWal));
  ASSERT_FALSE(wal.empty()) << "the log should hold the latest transactions";
  ASSERT_TRUE(w.vault->Lock().ok());
  writeAll(w.file(kDb), db);
  writeAll(w.file(kWal), wal);
}

class BackupAndRestore : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Two workspaces and one backup of each, shared by the tests (each derivation is slow).
    a_ = new Workspace("alpha", "alpha-password-1");
    addVoter(*a_->store(), "A-001");
    b_ = new Workspace("bravo", "bravo-password-2");
    addVoter(*b_->store(), "B-001");
    addVoter(*b_->store(), "B-002");
    bBackup_ = new std::string(b_->dir.file("saved/bravo.tovana-backup"));
    auto info = CreateBackup(*b_->vault, kCtx, *bBackup_);
    ASSERT_TRUE(info.ok()) << info.error().text();
  }
  static void TearDownTestSuite() {
    delete a_;
    delete b_;
    delete bBackup_;
  }
  static Workspace* a_;
  static Workspace* b_;
  static std::string* bBackup_;
};
Workspace* BackupAndRestore::a_ = nullptr;
Workspace* BackupAndRestore::b_ = nullptr;
std::string* BackupAndRestore::bBackup_ = nullptr;

TEST_F(BackupAndRestore, BackupFileMatchesTheWorkspaceAndDecryptsIndependently) {
  Workspace& a = *a_;
  const std::string dest = a.dir.file("new/folders/backup");  // no extension, folders missing
  tovana::testing::NewEntriesSeen seen;
  auto info = CreateBackup(*a.vault, kCtx, "  " + dest + " ");
  ASSERT_TRUE(info.ok()) << info.error().text();
  // Each new folder is synced into its parent before the file is saved in it.
  EXPECT_EQ(seen.parents(), (std::vector<std::string>{a.dir.path(), a.dir.file("new")}));
  EXPECT_EQ(info->version, 1);
  EXPECT_EQ(info->schemaVersion, 3);
  EXPECT_EQ(a.vault->State(), "unlocked") << "the workspace stays open";

  const std::string path = dest + ".tovana-backup";
  ASSERT_TRUE(pathExists(path));
  if (tovana::testing::privacyReadable()) {
    EXPECT_EQ(tovana::testing::privacyOf(path), tovana::testing::kPrivateFile);
    EXPECT_EQ(tovana::testing::privacyOf(a.dir.file("new/folders")), tovana::testing::kPrivateDir);
  }
  EXPECT_FALSE(pathExists(path + ".tmp"));

  const std::string file = readAll(path);
  ASSERT_EQ(file.substr(0, 17), std::string("TOVANA-BACKUP-V1\n"));
  const auto* u = reinterpret_cast<const uint8_t*>(file.data());
  const uint32_t h = (uint32_t{u[17]} << 24) | (uint32_t{u[18]} << 16) | (uint32_t{u[19]} << 8) | u[20];
  auto header = nlohmann::ordered_json::parse(file.substr(21, h));
  EXPECT_EQ(header["envelope"], nlohmann::ordered_json::parse(readAll(a.file(kVault))))
      << "the header carries the vault record";

  // Opened without our reader: the database key comes from the open store (key derivation has its
  // own tests), the backup key, the cipher and the layout are worked out here directly.
  SecureBytes dbKey = a.store()->encryptionKey().clone();
  uint8_t backupKey[32];
  unsigned len = 0;
  HMAC(EVP_sha256(), dbKey.data(), 64, reinterpret_cast<const uint8_t*>("tovana-desktop-backup-v1"), 24, backupKey,
       &len);
  const std::string nonce64 = header["nonce"];
  uint8_t nonce[24];
  size_t nonceLen = 0;
  ASSERT_EQ(sodium_base642bin(nonce, 24, nonce64.data(), nonce64.size(), nullptr, &nonceLen, nullptr,
                              sodium_base64_VARIANT_ORIGINAL_NO_PADDING),
            0);
  std::string plain(file.size() - 21 - h - 16, '\0');
  unsigned long long plainLen = 0;
  ASSERT_EQ(crypto_aead_xchacha20poly1305_ietf_decrypt(reinterpret_cast<uint8_t*>(plain.data()), &plainLen, nullptr,
                                                       u + 21 + h, file.size() - 21 - h, u + 21, h, nonce, backupKey),
            0);
  const auto* p = reinterpret_cast<const uint8_t*>(plain.data());
  const uint32_t m = (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
  auto manifest = nlohmann::json::parse(plain.substr(4, m));
  EXPECT_EQ(manifest["schema_version"], 3);
  EXPECT_EQ(manifest["created_at"], info->createdAt);
  const std::string database = plain.substr(4 + m);
  EXPECT_EQ(manifest["database_sha256"],
            sha256Hex(reinterpret_cast<const uint8_t*>(database.data()), database.size()));

  // The sealed database is the file exactly as the closed store left it (the reopened store has
  // not written to it), and the reopened store works without a new sign-in.
  const std::string onDisk = readAll(a.file(kDb));
  EXPECT_EQ(manifest["database_sha256"], sha256Hex(reinterpret_cast<const uint8_t*>(onDisk.data()), onDisk.size()));
  EXPECT_TRUE(database == onDisk);
  addVoter(*a.store(), "A-002");
  ASSERT_TRUE(a.vault->Lock().ok());

  // Inspection works while locked and reports the manifest; a wrong password reads like a changed byte.
  auto inspected = InspectBackup(path, a.password);
  ASSERT_TRUE(inspected.ok()) << inspected.error().text();
  EXPECT_EQ(inspected->createdAt, info->createdAt);
  EXPECT_EQ(inspected->schemaVersion, 3);
  EXPECT_EQ(errorText(InspectBackup(path, "not-the-password")), kChanged);
  std::string flipped = file;
  flipped[flipped.size() / 2] ^= 0x20;
  writeAll(a.dir.file("flipped.tovana-backup"), flipped);
  EXPECT_EQ(errorText(InspectBackup(a.dir.file("flipped.tovana-backup"), a.password)), kChanged);
  EXPECT_EQ(errorText(InspectBackup(a.dir.file("missing.tovana-backup"), a.password)),
            "the backup file could not be opened");

  ASSERT_TRUE(a.vault->Unlock(kCtx, "admin@alpha.example", a.password).ok());
}

// A backup holds the store for no longer than its snapshot takes to begin: a write made while it
// reads and seals the snapshot is answered before it ends, and the backup restores the workspace
// as it stood when the snapshot was taken.
TEST_F(BackupAndRestore, WritesGoOnWhileABackupIsUnderWay) {
  Workspace w("charlie", "charlie-password-3");
  addVoter(*w.store(), "C-before");
  StorePtr store = w.store();
  std::optional<std::string> written;
  setBackupUnderWayHookForTesting([&] {
    auto write = std::async(std::launch::async, [&] {
      return store->transaction(kCtx, [&](Conn& c) -> Status {
        return c.run(
            "INSERT INTO voters (id, profile_id, regnum, regnum_normalized, created_at, updated_at) SELECT 'v-C-during', "
            "id, 'C-during', 'C-during', '2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z' FROM profiles WHERE kind = 'local'");
      });
    });
    if (write.wait_for(tovana::testing::kEventWait) != std::future_status::ready) return;
    Status st = write.get();
    written = st.ok() ? "ok" : st.error().text();
  });
  auto info = CreateBackup(*w.vault, kCtx, w.dir.file("during"));
  setBackupUnderWayHookForTesting({});
  ASSERT_TRUE(info.ok()) << info.error().text();
  EXPECT_EQ(written, "ok") << "the write was answered while the backup was under way";
  EXPECT_EQ(voters(*w.store()), (std::vector<std::string>{"C-before", "C-during"}));

  Workspace fresh;
  auto restored = RestoreBackup(*fresh.vault, kCtx, w.dir.file("during.tovana-backup"), w.password);
  ASSERT_TRUE(restored.ok()) << restored.error().text();
  EXPECT_EQ(voters(*fresh.store()), (std::vector<std::string>{"C-before"}));
  EXPECT_TRUE(fresh.store()->IntegrityCheck(kCtx).ok());
}

// A lock waits for a backup under way only so long: past it the backup gives up, leaving nothing
// at its destination, and the workspace locks.
TEST_F(BackupAndRestore, ALockStopsABackupThatOutlastsItsWait) {
  Workspace w("delta", "delta-password-4");
  addVoter(*w.store(), "D-1");
  std::thread locker;
  std::atomic<bool> lockReturned{false};
  setBackupUnderWayHookForTesting([&] {
    locker = std::thread([&] {
      EXPECT_TRUE(w.vault->Lock().ok());
      lockReturned = true;
    });
    VaultAccess access(*w.vault);
    const auto deadline = std::chrono::steady_clock::now() + kLockDrain + tovana::testing::kEventWait;
    while (!access.lockCut() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_FALSE(lockReturned) << "the lock waits for the backup to let go";
  });
  auto info = CreateBackup(*w.vault, kCtx, w.dir.file("cut"));
  setBackupUnderWayHookForTesting({});
  locker.join();
  ASSERT_FALSE(info.ok());
  EXPECT_TRUE(info.error().is(errVaultLocked)) << info.error().text();
  EXPECT_FALSE(pathExists(w.dir.file("cut.tovana-backup")));
  EXPECT_FALSE(pathExists(w.dir.file("cut.tovana-backup.tmp")));
  EXPECT_EQ(w.vault->State(), "locked");
}

TEST_F(BackupAndRestore, InspectionReportsTheManifestAsWritten) {
  Workspace& a = *a_;
  auto envelope = nlohmann::ordered_json::parse(readAll(a.file(kVault)));
  SecureBytes db = SecureBytes::fromString("not even a database: inspection does not open it");
  struct Case {
    int64_t version;
    const char* createdAt;
    const char* want;
  } cases[] = {
      {1, "2026-03-01T12:00:00.250+02:00", "2026-03-01T10:00:00.25Z"},
      {2, "2026-03-01T10:00:00Z", "2026-03-01T10:00:00Z"},
      {1, "yesterday", "0001-01-01T00:00:00Z"},
      {1, "9999-12-31T23:59:59Z", "0001-01-01T00:00:00Z"},
  };
  for (const auto& c : cases) {
    BackupManifest m;
    m.version = c.version;
    m.createdAt = c.createdAt;
    m.schemaVersion = 2;
    m.databaseSHA256 = toUpperSimple(sha256Hex(db.data(), db.size()));
    auto file = sealBackupFile(envelope, m, separatedBackupKey(a.store()->encryptionKey()), db.clone());
    ASSERT_TRUE(file.ok());
    writeAll(a.dir.file("crafted.tovana-backup"), std::string(file->view()));
    auto info = InspectBackup(a.dir.file("crafted.tovana-backup"), a.password);
    ASSERT_TRUE(info.ok()) << c.createdAt << ": " << info.error().text();
    EXPECT_EQ(info->version, c.version);
    EXPECT_EQ(info->createdAt, c.want);
    EXPECT_EQ(info->schemaVersion, 2);
  }
}

TEST_F(BackupAndRestore, BackupRefusals) {
  Workspace& a = *a_;
  EXPECT_EQ(errorText(CreateBackup(*a.vault, kCtx, " \t")), "backup destination is required");
  writeAll(a.dir.file("a-file"), "x");
  EXPECT_EQ(errorText(CreateBackup(*a.vault, kCtx, a.dir.file("a-file/inside"))),
            "the backup folder could not be prepared");
  ASSERT_TRUE(std::filesystem::create_directory(tovana::testing::fsPath(a.dir.file("taken.tovana-backup"))));
  EXPECT_EQ(errorText(CreateBackup(*a.vault, kCtx, a.dir.file("taken.tovana-backup"))),
            "the encrypted backup could not be saved");
  EXPECT_EQ(a.vault->State(), "unlocked") << "reopened after a failed save";

  // Another connection holding a read snapshot keeps the checkpoint from emptying the log: the
  // file alone would miss committed transactions, so no backup is made and the store reopens.
  addVoter(*a.store(), "A-busy");
  ASSERT_TRUE(a.store()->withConn(kCtx, [](Conn& c) -> Status {
                 sqlite3_busy_timeout(c.raw(), 0);
                 return {};
               }).ok());
  auto reader = openExistingEncryptedStore(kCtx, a.file(kDb), a.store()->encryptionKey());
  ASSERT_TRUE(reader.ok());
  auto lease = (*reader)->lease(kCtx);
  ASSERT_TRUE(lease.ok());
  ASSERT_TRUE(lease->conn().exec("BEGIN; SELECT COUNT(*) FROM voters;").ok());
  addVoter(*a.store(), "A-after-snapshot");
  EXPECT_EQ(errorText(CreateBackup(*a.vault, kCtx, a.dir.file("busy"))),
            "the encrypted workspace snapshot could not be read");
  EXPECT_FALSE(pathExists(a.dir.file("busy.tovana-backup")));
  EXPECT_EQ(a.vault->State(), "unlocked");
  (void)lease->conn().exec("COMMIT");
  { auto drop = std::move(*lease); }
  ASSERT_TRUE((*reader)->Close().ok());

  ASSERT_TRUE(a.vault->Lock().ok());
  auto locked = CreateBackup(*a.vault, kCtx, a.dir.file("locked"));
  ASSERT_FALSE(locked.ok());
  EXPECT_TRUE(locked.error().is(errVaultLocked));
  EXPECT_FALSE(pathExists(a.dir.file("locked.tovana-backup")));
  ASSERT_TRUE(a.vault->Unlock(kCtx, "admin@alpha.example", a.password).ok());
}

TEST_F(BackupAndRestore, WhateverStandsAtTheTemporaryNameIsNeverOpened) {
  Workspace& a = *a_;
  // A first backup checkpoints the log, so the database file holds still from here.
  ASSERT_TRUE(CreateBackup(*a.vault, kCtx, a.dir.file("first")).ok());
  const std::string dbBefore = readAll(a.file(kDb));
  // A pipe would block the write (with the vault's lock held, once); a hard link to the database
  // would have it overwritten; a left-over file must not be reused. Windows puts no pipe at a
  // file's name: a reparse point to the database stands there instead.
  const std::string pipeDest = a.dir.file("piped.tovana-backup");
#ifdef _WIN32
  ASSERT_TRUE(tovana::testing::makeSymlink(a.file(kDb), pipeDest + ".tmp"));
#else
  ASSERT_EQ(mkfifo((pipeDest + ".tmp").c_str(), 0600), 0);
#endif
  const std::string linkDest = a.dir.file("linked.tovana-backup");
  ASSERT_TRUE(tovana::testing::makeHardLink(a.file(kDb), linkDest + ".tmp"));
  const std::string leftDest = a.dir.file("left.tovana-backup");
  writeAll(leftDest + ".tmp", std::string(100000, 'x'));
  for (const auto& dest : {pipeDest, linkDest, leftDest}) {
    SCOPED_TRACE(dest);
    auto info = CreateBackup(*a.vault, kCtx, dest);
    ASSERT_TRUE(info.ok()) << info.error().text();
    EXPECT_FALSE(pathExists(dest + ".tmp"));
    EXPECT_TRUE(InspectBackup(dest, a.password).ok());
  }
  EXPECT_EQ(readAll(a.file(kDb)), dbBefore);
  EXPECT_EQ(a.vault->State(), "unlocked");
}

TEST_F(BackupAndRestore, SourcesThatCannotBeABackupAreNotRead) {
  Workspace& a = *a_;
  // One byte over the largest possible backup, with the magic in front; sparse, so it costs no
  // disk, but reading it would take more than 2 GiB of memory.
  const std::string huge = a.dir.file("huge.tovana-backup");
  writeAll(huge, std::string(kBackupMagic) + std::string(4, '\0'));
  std::filesystem::resize_file(tovana::testing::fsPath(huge), kMaxBackupFileSize + 1);
#ifdef _WIN32
  // A pipe with no writer, and the null device.
  const std::string pipe = "\\\\.\\pipe\\tovana-restore-" + std::to_string(GetCurrentProcessId());
  HANDLE server = CreateNamedPipeA(pipe.c_str(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE, 4, 4096, 4096, 0, nullptr);
  ASSERT_NE(server, INVALID_HANDLE_VALUE);
  const std::string device = "NUL";
#else
  const std::string pipe = a.dir.file("pipe.tovana-backup");
  ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
  const std::string device = "/dev/zero";
#endif
  EXPECT_EQ(errorText(InspectBackup(huge, a.password)), "this is not a Tovana backup");
  EXPECT_EQ(errorText(RestoreBackup(*a.vault, kCtx, huge, a.password)), "this is not a Tovana backup");
  EXPECT_EQ(errorText(InspectBackup(pipe, a.password)), "the backup file could not be opened");
  EXPECT_EQ(errorText(InspectBackup(device, a.password)), "the backup file could not be opened");
  EXPECT_EQ(a.vault->State(), "unlocked");
#ifdef _WIN32
  CloseHandle(server);
#endif
}

// Bytes this thread has read from files so far (on Windows: this process, whose other threads
// read nothing meanwhile).
uint64_t bytesReadByThisThread() {
#ifdef _WIN32
  IO_COUNTERS io{};
  if (!GetProcessIoCounters(GetCurrentProcess(), &io)) ADD_FAILURE() << "no I/O counters";
  return io.ReadTransferCount;
#else
  std::ifstream in("/proc/thread-self/io");
  std::string name;
  uint64_t value = 0;
  while (in >> name >> value) {
    if (name == "rchar:") return value;
  }
  ADD_FAILURE() << "no rchar in /proc/thread-self/io";
  return 0;
#endif
}

// A source is read in steps, each only once the one before it holds: a file that is not a backup
// costs its prefix, a backup whose vault record cannot derive a key its header; only then is the
// payload read, once.
TEST_F(BackupAndRestore, LargeSourcesAreReadOnlyAsFarAsTheyHold) {
  Workspace& a = *a_;
  constexpr size_t kSize = 32 << 20;
  const std::string zeros = a.dir.file("zeros.bin");
  writeAll(zeros, std::string(kSize, '\0'));
  const std::string badHeader = a.dir.file("bad-header.tovana-backup");
  writeAll(badHeader, std::string(kBackupMagic) + std::string(4, '\xff') + std::string(kSize, 'x'));
  SecureBytes db(kSize);
  BackupManifest m;
  m.createdAt = "2026-03-01T10:00:00Z";
  m.schemaVersion = 2;
  m.databaseSHA256 = sha256Hex(db.data(), db.size());
  const auto envelope = nlohmann::ordered_json::parse(readAll(a.file(kVault)));
  const SecureBytes backupKey = separatedBackupKey(a.store()->encryptionKey());
  auto sealed = sealBackupFile(envelope, m, backupKey, db.clone());
  ASSERT_TRUE(sealed.ok());
  const std::string large = a.dir.file("large.tovana-backup");
  writeAll(large, std::string(sealed->view()));
  auto badRecord = envelope;
  badRecord["iterations"] = 1;
  auto unusable = sealBackupFile(badRecord, m, backupKey, db.clone());
  ASSERT_TRUE(unusable.ok());
  const std::string badEnvelope = a.dir.file("bad-record.tovana-backup");
  writeAll(badEnvelope, std::string(unusable->view()));

  struct Case {
    std::string source, password, want;
    uint64_t mostRead;
  } cases[] = {
      {zeros, a.password, "this is not a Tovana backup", 4096},
      {badHeader, a.password, "the backup file is invalid", 4096},
      {badEnvelope, a.password, kChanged, 65536},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source);
    uint64_t before = bytesReadByThisThread();
    EXPECT_EQ(errorText(InspectBackup(c.source, c.password)), c.want);
    EXPECT_LT(bytesReadByThisThread() - before, c.mostRead);
    before = bytesReadByThisThread();
    EXPECT_EQ(errorText(RestoreBackup(*a.vault, kCtx, c.source, c.password)), c.want);
    EXPECT_LT(bytesReadByThisThread() - before, c.mostRead);
  }
  // The right password reads it all, once.
  const uint64_t before = bytesReadByThisThread();
  auto info = InspectBackup(large, a.password);
  ASSERT_TRUE(info.ok()) << info.error().text();
  EXPECT_GE(bytesReadByThisThread() - before, sealed->size());
  EXPECT_LT(bytesReadByThisThread() - before, sealed->size() + 65536);
  EXPECT_EQ(a.vault->State(), "unlocked");
}

TEST_F(BackupAndRestore, TwoBackupsDiffer) {
  Workspace& a = *a_;
  ASSERT_TRUE(CreateBackup(*a.vault, kCtx, a.dir.file("one")).ok());
  ASSERT_TRUE(CreateBackup(*a.vault, kCtx, a.dir.file("two")).ok());
  const std::string one = readAll(a.dir.file("one.tovana-backup"));
  const std::string two = readAll(a.dir.file("two.tovana-backup"));
  auto h1 = nlohmann::json::parse(one.substr(21, one.find('}', one.find("nonce")) - 20));
  auto h2 = nlohmann::json::parse(two.substr(21, two.find('}', two.find("nonce")) - 20));
  EXPECT_NE(h1["nonce"], h2["nonce"]);
  EXPECT_EQ(h1["envelope"], h2["envelope"]);
  EXPECT_NE(one.substr(one.size() - 100), two.substr(two.size() - 100));
  auto i1 = InspectBackup(a.dir.file("one.tovana-backup"), a.password);
  auto i2 = InspectBackup(a.dir.file("two.tovana-backup"), a.password);
  ASSERT_TRUE(i1.ok() && i2.ok());
  EXPECT_NE(i1->createdAt, i2->createdAt);
}

// The files that make up a workspace, for byte-for-byte comparisons.
std::map<std::string, std::string> workspaceFiles(const Workspace& w) {
  std::map<std::string, std::string> out;
  for (const char* n : {kDb, kWal, kShm, kVault}) {
    if (pathExists(w.file(n))) out[n] = readAll(w.file(n));
  }
  return out;
}

TEST_F(BackupAndRestore, RestoreWhileLockedEndsUnlockedWithTheBackupsPassword) {
  Workspace t("target", "target-password-3");
  addVoter(*t.store(), "T-001");
  ASSERT_TRUE(t.vault->Lock().ok());
  const auto before = workspaceFiles(t);

  EXPECT_EQ(errorText(RestoreBackup(*t.vault, kCtx, *bBackup_, t.password)), kChanged);
  EXPECT_EQ(workspaceFiles(t), before) << "a backup that does not open touches nothing";

  auto boot = RestoreBackup(*t.vault, kCtx, " " + *bBackup_ + "\n", b_->password);
  ASSERT_TRUE(boot.ok()) << boot.error().text();
  EXPECT_EQ(boot->vaultState, "unlocked");
  ASSERT_TRUE(boot->active.has_value());
  EXPECT_EQ(boot->active->name, "bravo");
  EXPECT_EQ(t.vault->State(), "unlocked");
  EXPECT_EQ(voters(*t.store()), (std::vector<std::string>{"B-001", "B-002"}));
  EXPECT_TRUE(t.store()->IntegrityCheck(kCtx).ok());
  EXPECT_EQ(readAll(t.file(kVault)), readAll(b_->file(kVault))) << "the backup's vault record";
  EXPECT_TRUE(leftovers(t.dir).empty());

  ASSERT_TRUE(t.vault->Lock().ok());
  EXPECT_FALSE(t.vault->Unlock(kCtx, "admin@target.example", t.password).ok());
  ASSERT_TRUE(t.vault->Unlock(kCtx, "admin@bravo.example", b_->password).ok());
}

TEST_F(BackupAndRestore, FailureAfterStagingPutsTheWorkspaceBackByteForByte) {
  Workspace t("target", "target-password-3");
  addVoter(*t.store(), "T-001");
  addVoter(*t.store(), "T-late");
  killWhileUnlocked(t);
  const auto before = workspaceFiles(t);
  ASSERT_TRUE(before.count(kWal));
  // the record cannot be written
  ASSERT_TRUE(std::filesystem::create_directory(tovana::testing::fsPath(t.file("tovana-vault.json.tmp"))));

  auto r = RestoreBackup(*t.vault, kCtx, *bBackup_, b_->password);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(workspaceFiles(t), before);
  EXPECT_TRUE(leftovers(t.dir).empty());
  EXPECT_EQ(t.vault->State(), "locked");

  ASSERT_TRUE(std::filesystem::remove(tovana::testing::fsPath(t.file("tovana-vault.json.tmp"))));
  ASSERT_TRUE(t.vault->Unlock(kCtx, "admin@target.example", t.password).ok());
  EXPECT_EQ(voters(*t.store()), (std::vector<std::string>{"T-001", "T-late"}));
}

TEST_F(BackupAndRestore, StaleLogOfAKilledServiceIsNeverReplayedOntoTheRestoredDatabase) {
  Workspace t("target", "target-password-3");
  for (int i = 0; i < 20; i++) addVoter(*t.store(), "T-" + std::to_string(i));
  killWhileUnlocked(t);

  auto boot = RestoreBackup(*t.vault, kCtx, *bBackup_, b_->password);
  ASSERT_TRUE(boot.ok()) << boot.error().text();
  EXPECT_EQ(voters(*t.store()), (std::vector<std::string>{"B-001", "B-002"}));
  EXPECT_TRUE(t.store()->IntegrityCheck(kCtx).ok());
  EXPECT_TRUE(leftovers(t.dir).empty());
}

TEST_F(BackupAndRestore, BackupWithoutAnAdministratorOfThatPasswordLeavesTheOpenWorkspaceAlone) {
  Workspace c("charlie", "charlie-password-4");
  addVoter(*c.store(), "C-001");
  auto other = hashPassword("some-other-password");
  ASSERT_TRUE(other.ok());
  ASSERT_TRUE(c.store()->withConn(kCtx, [&](Conn& conn) { return conn.run("UPDATE administrators SET password_hash = ?", *other); }).ok());
  ASSERT_TRUE(CreateBackup(*c.vault, kCtx, c.dir.file("c")).ok());

  auto r = RestoreBackup(*c.vault, kCtx, c.dir.file("c.tovana-backup"), c.password);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().is(errInvalidCredentials));
  EXPECT_EQ(c.vault->State(), "unlocked") << "the current workspace stays open";
  EXPECT_EQ(voters(*c.store()), (std::vector<std::string>{"C-001"}));
  EXPECT_TRUE(leftovers(c.dir).empty());
}

TEST_F(BackupAndRestore, RestoreClearsOldCopiesAndWorksWithoutAWorkspace) {
  {
    Workspace t("target", "target-password-3");
    for (const char* n : {kDbRb, kWalRb, kShmRb, kVaultRb}) writeAll(t.file(n), "left by an earlier restore");
    ASSERT_TRUE(RestoreBackup(*t.vault, kCtx, *bBackup_, b_->password).ok());
    EXPECT_TRUE(leftovers(t.dir).empty());
    EXPECT_EQ(voters(*t.store()), (std::vector<std::string>{"B-001", "B-002"}));
  }
  // An older installation's plain file stays where it is; the vault record now decides the state.
  Workspace empty;
  writeAll(empty.file("tovana-desktop.sqlite3"), "legacy");
  ASSERT_EQ(empty.vault->State(), "migration_required");
  ASSERT_TRUE(RestoreBackup(*empty.vault, kCtx, *bBackup_, b_->password).ok());
  EXPECT_EQ(empty.vault->State(), "unlocked");
  EXPECT_EQ(readAll(empty.file("tovana-desktop.sqlite3")), "legacy");
  ASSERT_TRUE(empty.vault->Lock().ok());
  EXPECT_EQ(empty.vault->State(), "locked");
}

TEST_F(BackupAndRestore, InterruptedRestoreIsUndoneWhenTheVaultOpens) {
  Workspace t("target", "target-password-3");
  addVoter(*t.store(), "T-001");
  ASSERT_TRUE(t.vault->Lock().ok());
  // As a restore leaves it when the process ends after moving the backup's database in.
  std::filesystem::rename(tovana::testing::fsPath(t.file(kDb)), tovana::testing::fsPath(t.file(kDbRb)));
  std::filesystem::rename(tovana::testing::fsPath(t.file(kVault)), tovana::testing::fsPath(t.file(kVaultRb)));
  writeAll(t.file(kDb), readAll(b_->file(kDb)));
  writeAll(t.file(kWal), "half a log");

  t.reopen();
  EXPECT_EQ(t.vault->State(), "locked");
  ASSERT_TRUE(t.vault->Unlock(kCtx, "admin@target.example", t.password).ok());
  EXPECT_EQ(voters(*t.store()), (std::vector<std::string>{"T-001"}));
  EXPECT_TRUE(leftovers(t.dir).empty());
}

// The file-level cases of recovery, one data directory each.
TEST(RestoreRecovery, RollbackFilesComeBackOnlyWhereAFinalFileIsMissing) {
  using Files = std::map<std::string, std::string>;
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
      {"stopped with an old database that had no log",
       {{kDb, "new db"}, {kShm, "new shm"}, {kDbRb, "old db"}, {kVaultRb, "old vault"}},
       {{kDb, "old db"}, {kVault, "old vault"}}},
      {"committed: both finals stand, the old copies wait for the next restore",
       {{kDb, "new db"}, {kVault, "new vault"}, {kDbRb, "old db"}, {kVaultRb, "old vault"}},
       {{kDb, "new db"}, {kVault, "new vault"}, {kDbRb, "old db"}, {kVaultRb, "old vault"}}},
      {"nothing to recover", {{kDb, "db"}, {kWal, "wal"}}, {{kDb, "db"}, {kWal, "wal"}}},
  };
  for (const auto& c : cases) {
    TempDir dir;
    for (const auto& [name, data] : c.before) writeAll(dir.file(name), data);
    ASSERT_TRUE(recoverInterruptedRestore(dir.path()).ok()) << c.name;
    Files after;
    for (const char* n : {kDb, kWal, kShm, kVault, kDbRb, kWalRb, kShmRb, kVaultRb}) {
      if (pathExists(dir.file(n))) after[n] = readAll(dir.file(n));
    }
    EXPECT_EQ(after, c.after) << c.name;
  }
}

}  // namespace
}  // namespace tovana::storage
