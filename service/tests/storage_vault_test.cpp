// The vault: its states, set-up on disk, sign-in failures and their floor, the record, the key
// (checked against the argon2 command), the lock discipline and the one-service directory lock.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <thread>

#include "common/files.h"
#include "storage/passwords.h"
#include "storage/vault.h"
#include "storage/xts_vfs.h"
#include "support/test_support.h"

namespace tovana::storage {
namespace {

using tovana::testing::TempDir;
using Clock = std::chrono::steady_clock;

// Shared by setup and every sign-in below, so the record's key and the store's key come from one
// password.
const char* kPassword = "correct horse battery";

// Fills every member Setup needs. Tests that change one member start from this.
SetupRequest validRequest() {
  SetupRequest r;
  r.idempotencyKey = "key-1";
  r.organization = "County Board";
  r.workspaceName = "North Division";
  r.scopeType = "division";
  r.scopeName = "North";
  r.adminName = "Ada Admin";
  r.adminEmail = "ada@example.org";
  r.adminPassword = kPassword;
  r.telemetry = "disabled";
  return r;
}

// Collects bare entry names through fsPath and utf8Name, so the sets compare the same on every
// platform. Tests use it to prove that nothing extra was left behind.
std::set<std::string> listDir(const std::string& dir) {
  std::set<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(tovana::testing::fsPath(dir))) {
    out.insert(tovana::testing::utf8Name(e.path()));
  }
  return out;
}

using tovana::testing::kPrivateDir;
using tovana::testing::kPrivateFile;
using tovana::testing::privacyOf;

// Records a failed open as a test failure and returns null, so a caller can still dereference the
// result. Tests that expect the open to fail call OpenVault directly.
VaultPtr openVault(const std::string& dir) {
  auto v = OpenVault(dir);
  EXPECT_TRUE(v.ok()) << (v.ok() ? "" : v.error().text());
  return v.ok() ? *v : nullptr;
}

// A vault that has been set up and locked again.
struct LockedVault {
  TempDir dir;
  VaultPtr vault;
  std::string record;
  LockedVault() {
    vault = openVault(dir.path());
    // Setup leaves the vault unlocked. The Lock that follows gives the state a sign-in starts
    // from.
    auto s = vault->Setup(Context::background(), validRequest());
    EXPECT_TRUE(s.ok()) << (s.ok() ? "" : s.error().text());
    EXPECT_TRUE(vault->Lock().ok());
    record = tovana::testing::readAll(dir.file(kVaultRecordName));
  }
};

// The state depends only on which entries exist. A record holding just "{}" still counts as
// locked, and a directory with the record's name counts as nothing. Bootstrap reports setup as
// complete in every state except unconfigured, including when migration is required.
TEST(VaultState, FollowsWhatTheDirectoryHolds) {
  struct Case {
    const char* name;
    bool record, legacy, recordIsDir;
    const char* want;
  } cases[] = {
      {"record only", true, false, false, kStateLocked},
      {"record and legacy", true, true, false, kStateLocked},
      {"legacy only", false, true, false, kStateMigrationRequired},
      {"neither", false, false, false, kStateUnconfigured},
      {"directory named like the record", false, false, true, kStateUnconfigured},
  };
  for (const auto& c : cases) {
    TempDir dir;
    if (c.record) tovana::testing::writeAll(dir.file(kVaultRecordName), "{}");
    if (c.recordIsDir) {
      ASSERT_TRUE(std::filesystem::create_directory(tovana::testing::fsPath(dir.file(kVaultRecordName))));
    }
    if (c.legacy) tovana::testing::writeAll(dir.file(kLegacyDatabaseName), "");
    auto v = openVault(dir.path());
    EXPECT_EQ(v->State(), c.want) << c.name;
    auto b = v->Bootstrap(Context::background());
    ASSERT_TRUE(b.ok()) << c.name;
    EXPECT_EQ(b->vaultState, c.want) << c.name;
    EXPECT_EQ(b->setupComplete, std::string(c.want) != kStateUnconfigured) << c.name;
  }
}

TEST(VaultOpen, CreatesPrivateDirectoryAndRefusesEmptyPath) {
  TempDir dir;
  const std::string nested = dir.file("a/b/data");
  // Watches new entries from the moment it is built, so only the folders OpenVault makes are seen.
  tovana::testing::NewEntriesSeen seen;
  auto v = OpenVault(nested);
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(privacyOf(nested), kPrivateDir);
  // The data folder made at the first start is synced into its parent, as are the folders above it.
  EXPECT_EQ(seen.parents(), (std::vector<std::string>{dir.path(), dir.file("a"), dir.file("a/b")}));
  auto empty = OpenVault("");
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().text(), "desktop data directory is required");
}

// The first vault holds the directory while it lives. The second open gives up after 100 ms.
// Resetting the first handle frees the directory for the third open.
TEST(VaultOpen, OneServicePerDirectory) {
  TempDir dir;
  auto first = OpenVault(dir.path());
  ASSERT_TRUE(first.ok());
  auto second = OpenVault(dir.path(), std::chrono::milliseconds(100));
  ASSERT_FALSE(second.ok());
  EXPECT_NE(second.error().text().find("in use by another local service"), std::string::npos);
  first->reset();
  EXPECT_TRUE(OpenVault(dir.path(), std::chrono::milliseconds(100)).ok());
}

TEST(VaultSetup, LeavesRecordAndDatabaseOnly) {
  TempDir dir;
  auto vault = openVault(dir.path());
  std::vector<StorePtr> installed;
  // The hook must fire exactly once, for the store that Setup opens.
  vault->addStoreInstalledHook([&](StorePtr s) { installed.push_back(s); });
  auto resp = vault->Setup(Context::background(), validRequest());
  ASSERT_TRUE(resp.ok()) << resp.error().text();
  EXPECT_EQ(vault->State(), kStateUnlocked);
  ASSERT_EQ(installed.size(), 1u);

  // A successful setup may leave only these entries: the record, the database and the engine's two
  // side files.
  std::set<std::string> allowed = {kVaultRecordName, kWorkspaceDatabaseName, "tovana-workspace.db-wal",
                                   "tovana-workspace.db-shm"};
  auto files = listDir(dir.path());
  EXPECT_TRUE(files.count(kVaultRecordName) && files.count(kWorkspaceDatabaseName));
  for (const auto& f : files) EXPECT_TRUE(allowed.count(f)) << "unexpected file " << f;
  EXPECT_EQ(privacyOf(dir.file(kVaultRecordName)), kPrivateFile);
  EXPECT_EQ(privacyOf(dir.file(kWorkspaceDatabaseName)), kPrivateFile);

  const std::string record = tovana::testing::readAll(dir.file(kVaultRecordName));
  ASSERT_FALSE(record.empty());
  // Exactly one trailing newline and no blank lines. The prefix check pins both the member order
  // and the two-space indentation.
  EXPECT_EQ(record.back(), '\n');
  EXPECT_EQ(record.find("\n\n"), std::string::npos);
  EXPECT_EQ(record.rfind("{\n  \"version\": 1,\n  \"database\": \"tovana-workspace.db\",\n  \"kdf\": \"argon2id\",\n", 0),
            0u);
  auto j = nlohmann::ordered_json::parse(record);
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"version", "database", "kdf", "salt", "memory_kib", "iterations",
                                            "parallelism", "created_at"}));
  // 43 characters is the unpadded base64 length of 32 bytes.
  EXPECT_EQ(j["salt"].get<std::string>().size(), 43u);
  EXPECT_EQ(j["memory_kib"], 65536);
  EXPECT_EQ(j["iterations"], 3);
  EXPECT_EQ(j["parallelism"], 4);

  // The record alone (with the password) gives the key the open store uses.
  auto env = parseEnvelope(record);
  ASSERT_TRUE(env.ok());
  // The key derived from the record and the password must equal the open store's key. So the
  // record alone, with no other state, can reopen the workspace.
  auto key = deriveVaultKey(kPassword, *env);
  ASSERT_TRUE(key.ok());
  auto store = vault->RequireStore();
  ASSERT_TRUE(store.ok());
  EXPECT_EQ((*store)->encryptionKey().view(), key->view());

  // The open workspace answers as set up.
  auto b = vault->Bootstrap(Context::background());
  ASSERT_TRUE(b.ok());
  EXPECT_TRUE(b->setupComplete);
  EXPECT_EQ(b->vaultState, kStateUnlocked);
  EXPECT_EQ(b->installationID, resp->installationID);
  ASSERT_TRUE(b->active.has_value());
  EXPECT_EQ(b->active->id, resp->workspace.id);
}

// A configured or legacy directory is refused before the request is looked at, so an all-empty
// request still gets the state error. Only a fresh directory reaches validation, and it reports
// the first missing member.
TEST(VaultSetup, RefusesConfiguredOrLegacyBeforeValidating) {
  SetupRequest invalid;  // every member empty
  LockedVault lv;
  auto locked = lv.vault->Setup(Context::background(), invalid);
  ASSERT_FALSE(locked.ok());
  EXPECT_TRUE(locked.error().is(errAlreadyConfigured));
  ASSERT_TRUE(lv.vault->Unlock(Context::background(), "ada@example.org", kPassword).ok());
  auto unlocked = lv.vault->Setup(Context::background(), invalid);
  ASSERT_FALSE(unlocked.ok());
  EXPECT_TRUE(unlocked.error().is(errAlreadyConfigured));

  TempDir legacy;
  tovana::testing::writeAll(legacy.file(kLegacyDatabaseName), "");
  auto v = openVault(legacy.path());
  auto r = v->Setup(Context::background(), invalid);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().is(errMigrationRequired));

  TempDir fresh;
  auto f = openVault(fresh.path());
  auto bad = f->Setup(Context::background(), invalid);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().text(), "idempotency_key is required");
  // The failed validation wrote nothing, so the directory stays empty.
  EXPECT_TRUE(listDir(fresh.path()).empty());
}

TEST(VaultSetup, FailedRecordWriteLeavesNothing) {
  TempDir dir;
  auto vault = openVault(dir.path());
  const std::string tmp = dir.file(std::string(kVaultRecordName) + ".tmp");
  // A directory in the way of the temporary record makes the record write fail.
  ASSERT_TRUE(std::filesystem::create_directory(tovana::testing::fsPath(tmp)));
  auto r = vault->Setup(Context::background(), validRequest());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text().rfind("write desktop vault envelope: ", 0), 0u) << r.error().text();
  EXPECT_EQ(vault->State(), kStateUnconfigured);
  // Only the blocking directory remains. No database and no record survive the failed setup, and
  // the state stays unconfigured.
  EXPECT_EQ(listDir(dir.path()), std::set<std::string>{std::string(kVaultRecordName) + ".tmp"});
}

TEST(VaultUnlock, SignsInAndKeepsWorkspaceOnWrongCredentials) {
  LockedVault lv;
  EXPECT_EQ(lv.vault->State(), kStateLocked);
  std::vector<StorePtr> installed;
  lv.vault->addStoreInstalledHook([&](StorePtr s) { installed.push_back(s); });

  // Leading and trailing blanks and the letter case of the email do not matter when signing in.
  auto b = lv.vault->Unlock(Context::background(), "  ADA@Example.org ", kPassword);
  ASSERT_TRUE(b.ok()) << b.error().text();
  EXPECT_EQ(b->vaultState, kStateUnlocked);
  EXPECT_TRUE(b->setupComplete);
  EXPECT_EQ(installed.size(), 1u);

  // Already unlocked: the right credentials answer again, wrong ones fail after the floor.
  EXPECT_TRUE(lv.vault->Unlock(Context::background(), "ada@example.org", kPassword).ok());
  auto start = Clock::now();
  auto wrong = lv.vault->Unlock(Context::background(), "ada@example.org", "not the password!");
  // A wrong password is held to the floor even when the workspace is already open. It leaves the
  // workspace open and installs no second store.
  EXPECT_GE(Clock::now() - start, kAuthenticationFloor);
  ASSERT_FALSE(wrong.ok());
  EXPECT_TRUE(wrong.error().is(errInvalidCredentials));
  EXPECT_EQ(lv.vault->State(), kStateUnlocked);
  EXPECT_EQ(installed.size(), 1u);

  EXPECT_TRUE(lv.vault->Lock().ok());
  // A second Lock on a locked vault also succeeds.
  EXPECT_TRUE(lv.vault->Lock().ok());
  EXPECT_EQ(lv.vault->State(), kStateLocked);
  auto none = lv.vault->RequireStore();
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().text(), "desktop workspace is locked");
  EXPECT_TRUE(lv.vault->SQLiteVersion(Context::background()).error().is(errVaultLocked));
}

TEST(VaultUnlock, EveryFailureIsInvalidCredentialsAfterTheFloor) {
  LockedVault lv;
  auto env = nlohmann::ordered_json::parse(lv.record);
  // Copies the parsed record, replaces one member, and writes it back in the record's own layout:
  // two-space indent and a trailing newline.
  auto mutated = [&](const char* key, nlohmann::ordered_json value) {
    auto j = env;
    j[key] = value;
    return j.dump(2) + "\n";
  };
  struct Case {
    std::string name, email, password;
    std::optional<std::string> record;  // replaces the record; nullopt keeps it
    bool removeRecord = false, removeDatabase = false;
  };
  // Positional: an empty record keeps the file. The two trailing flags remove the record or the
  // database.
  std::vector<Case> cases = {
      {"wrong password", "ada@example.org", "wrong password!!", {}},
      {"unknown email", "bob@example.org", kPassword, {}},
      {"missing record", "ada@example.org", kPassword, {}, true},
      {"missing database", "ada@example.org", kPassword, {}, false, true},
      {"iterations 1", "ada@example.org", kPassword, mutated("iterations", 1)},
      {"memory 32767", "ada@example.org", kPassword, mutated("memory_kib", 32767)},
      {"memory 1048577", "ada@example.org", kPassword, mutated("memory_kib", 1048577)},
      {"parallelism 0", "ada@example.org", kPassword, mutated("parallelism", 0)},
      {"parallelism 17", "ada@example.org", kPassword, mutated("parallelism", 17)},
      {"salt of 31 bytes", "ada@example.org", kPassword,
       mutated("salt", "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA")},
      {"version 2", "ada@example.org", kPassword, mutated("version", 2)},
      {"kdf", "ada@example.org", kPassword, mutated("kdf", "argon2i")},
      {"database name", "ada@example.org", kPassword, mutated("database", "other.db")},
      {"not JSON", "ada@example.org", kPassword, std::string("{")},
  };
  const std::string recordPath = lv.dir.file(kVaultRecordName);
  const std::string dbPath = lv.dir.file(kWorkspaceDatabaseName);
  const std::string dbBytes = tovana::testing::readAll(dbPath);
  // Each case damages the files, tries to sign in, then restores them, so cases do not affect each
  // other.
  for (const auto& c : cases) {
    if (c.record) tovana::testing::writeAll(recordPath, *c.record);
    if (c.removeRecord) {
      ASSERT_TRUE(removeFile(recordPath).ok());
    }
    if (c.removeDatabase) {
      ASSERT_TRUE(removeFile(dbPath).ok());
    }
    auto before = listDir(lv.dir.path());
    auto start = Clock::now();
    auto r = lv.vault->Unlock(Context::background(), c.email, c.password);
    // Every kind of failure takes at least the floor and gives the same error and text. So the
    // time taken and the message do not tell which part was wrong.
    EXPECT_GE(Clock::now() - start, kAuthenticationFloor) << c.name;
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_TRUE(r.error().is(errInvalidCredentials)) << c.name;
    EXPECT_EQ(r.error().text(), "email or password is incorrect") << c.name;
    EXPECT_NE(lv.vault->State(), kStateUnlocked) << c.name;
    // A failed sign-in must create no entry, such as a side file of the database.
    EXPECT_EQ(listDir(lv.dir.path()), before) << c.name << ": a failed sign-in left files behind";
    // The record is always written back, because a case may have replaced or removed it. The
    // database bytes are restored only when a case removed it.
    tovana::testing::writeAll(recordPath, lv.record);
    if (c.removeDatabase) tovana::testing::writeAll(dbPath, dbBytes);
  }
  // The restored files still unlock.
  EXPECT_TRUE(lv.vault->Unlock(Context::background(), "ada@example.org", kPassword).ok());
}

// While failed sign-ins derive keys and wait out their floor, the vault's lock stays free: a
// state read started after them returns before any of them does, both when the workspace is
// locked and when it is open.
TEST(VaultUnlock, FailedSignInsNeverHoldTheVaultsLock) {
  LockedVault lv;
  // The same check runs twice: first while locked, then after a correct sign-in has opened the
  // workspace.
  for (bool open : {false, true}) {
    SCOPED_TRACE(open ? "open workspace" : "locked workspace");
    if (open) ASSERT_TRUE(lv.vault->Unlock(Context::background(), "ada@example.org", kPassword).ok());
    std::atomic<int> started{0};
    // Each client writes only its own slot, so no lock is needed around the vector.
    std::vector<Clock::time_point> ended(4);
    std::vector<std::thread> clients;
    for (int i = 0; i < 4; i++) {
      clients.emplace_back([&, i] {
        started++;
        auto r = lv.vault->Unlock(Context::background(), "ada@example.org", "a wrong password " + std::to_string(i));
        EXPECT_TRUE(!r.ok() && r.error().is(errInvalidCredentials));
        ended[i] = Clock::now();
      });
    }
    while (started < 4) std::this_thread::yield();
    // Gives the four clients time to enter Unlock before the state is read.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(lv.vault->State(), open ? kStateUnlocked : kStateLocked);
    if (open) EXPECT_TRUE(lv.vault->RequireStore().ok());
    const auto stateAt = Clock::now();
    for (auto& t : clients) t.join();
    // The state read finished before every client did. So it did not wait behind their derivations
    // or their floor.
    for (const auto& e : ended) EXPECT_LT(stateAt, e);
  }
}

// Correct sign-ins checked against the open workspace while a lock closes it are taken again from
// the locked state: none is answered as a wrong password, and the workspace ends open.
TEST(VaultUnlock, CorrectSignInsRacingALockAllSucceed) {
  LockedVault lv;
  ASSERT_TRUE(lv.vault->Unlock(Context::background(), "ada@example.org", kPassword).ok());
  std::atomic<int> refused{0};
  std::vector<std::thread> clients;
  // Eight correct sign-ins against the open workspace. The Lock below lands while most of them are
  // still deriving.
  for (int i = 0; i < 8; i++) {
    clients.emplace_back([&] {
      auto r = lv.vault->Unlock(Context::background(), "ada@example.org", kPassword);
      if (!r.ok()) {
        refused++;
        ADD_FAILURE() << r.error().text();
      }
    });
  }
  // The derivation gate lets two through at a time, so most are still in flight here.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_TRUE(lv.vault->Lock().ok());
  for (auto& t : clients) t.join();
  EXPECT_EQ(refused, 0);
  // Every racing sign-in succeeded, and the last of them left the workspace open even though it
  // was locked in the middle.
  EXPECT_EQ(lv.vault->State(), kStateUnlocked);
}

TEST(DerivationGate, AtMostTwoRunsAndOneGibibyteAtOnce) {
  DerivationGate& gate = DerivationGate::instance();
  // Each run clears the peaks, because the instance is shared and keeps them across uses. Its
  // threads then hold the gate for 20 ms each, so they overlap.
  auto run = [&](uint64_t kib, int n) {
    gate.resetPeaks();
    std::vector<std::thread> threads;
    for (int i = 0; i < n; i++) {
      threads.emplace_back([&] {
        gate.acquire(kib);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        gate.release(kib);
      });
    }
    for (auto& t : threads) t.join();
  };
  // Six small runs: the peak reaches the limit on runs and goes no higher.
  run(65536, 6);
  EXPECT_EQ(gate.peakRuns(), kMaxConcurrentDerivations);
  // 600 × 1024 = 614400 KiB each, so only one runs at a time.
  run(600 * 1024, 4);  // two of these would pass the budget
  EXPECT_EQ(gate.peakRuns(), 1);
  EXPECT_LE(gate.peakMemoryKiB(), kDerivationMemoryBudgetKiB);
  // Real derivations pass the same gate.
  gate.resetPeaks();
  std::vector<std::thread> checks;
  // Hashing and verifying a password go through the same gate. The peak shows they overlapped no
  // more than the limit allows.
  auto hash = hashPassword(kPassword);
  ASSERT_TRUE(hash.ok());
  for (int i = 0; i < 4; i++) checks.emplace_back([&] { EXPECT_TRUE(verifyPassword(*hash, kPassword)); });
  for (auto& t : checks) t.join();
  EXPECT_GE(gate.peakRuns(), 1);
  EXPECT_LE(gate.peakRuns(), kMaxConcurrentDerivations);
}

// Waiters pass in arrival order: one that needs the whole budget is not overtaken by later ones
// that would fit beside the run in progress, and those after it keep their order too.
TEST(DerivationGate, ServesWaitersFirstComeFirstServed) {
  // A gate of its own, so its waiters and peaks are not shared with the instance.
  DerivationGate gate;
  constexpr uint64_t kSmall = 65536, kLarge = 600 * 1024;  // two large ones never run together
  const std::vector<uint64_t> sizes = {kDerivationMemoryBudgetKiB, kLarge, kLarge, kLarge, kLarge};
  // While this small run holds the gate, waiter 0 cannot enter. The large waiters could fit beside
  // the small run and must still queue behind waiter 0.
  gate.acquire(kSmall);  // a run in progress
  std::mutex mu;
  std::vector<int> order;
  auto passed = [&] {
    std::lock_guard<std::mutex> l(mu);
    return order.size();
  };
  std::vector<std::thread> waiters;
  for (int i = 0; i < static_cast<int>(sizes.size()); i++) {
    waiters.emplace_back([&, i] {
      gate.acquire(sizes[i]);
      {
        std::lock_guard<std::mutex> l(mu);
        order.push_back(i);
      }
      gate.release(sizes[i]);
    });
    // Queued (or, unfairly, through) before the next one arrives.
    while (gate.waiting() + static_cast<int>(passed()) < i + 1) std::this_thread::yield();
  }
  // Freeing the small run lets waiter 0 in first. Each later waiter goes after the one before it
  // has released.
  gate.release(kSmall);
  for (auto& t : waiters) t.join();
  // Any overtaking would show as an out-of-order index. Afterwards the gate has no waiters left.
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_EQ(gate.waiting(), 0);
}

TEST(VaultUnlock, LegacyOnlyAsksForMigrationAtOnce) {
  TempDir dir;
  tovana::testing::writeAll(dir.file(kLegacyDatabaseName), "");
  auto v = openVault(dir.path());
  // Not held to the floor of a failed sign-in: every try would take that long. The quickest of a
  // few tries, so that a busy machine's pauses do not count.
  auto quickest = Clock::duration::max();
  // Stops as soon as one try beats the floor, and makes at most five tries.
  for (int i = 0; i < 5 && quickest >= kAuthenticationFloor; i++) {
    auto start = Clock::now();
    auto r = v->Unlock(Context::background(), "ada@example.org", kPassword);
    quickest = std::min(quickest, Clock::duration(Clock::now() - start));
    // A legacy-only directory refuses with migration required, never with invalid credentials.
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().is(errMigrationRequired));
  }
  EXPECT_LT(quickest, kAuthenticationFloor);
}

// A workspace of 20 voters whose program died with their frames still in the log: its files as
// they were on disk, and where the frame after the last one would end in the log.
struct KilledWorkspace {
  TempDir dir;
  std::string db, wal;  // the files as they were at the kill
  // The test keeps its own copy of the key, because the store wipes its key on Close.
  SecureBytes key;
  size_t nextFrameEnd = 0;
  KilledWorkspace() {
    TempDir live;
    VaultPtr vault = openVault(live.path());
    EXPECT_TRUE(vault->Setup(Context::background(), validRequest()).ok());
    // Setup leaves the workspace open, so its store is present here.
    StorePtr store = *vault->RequireStore();
    key = store->encryptionKey().clone();
    auto pageSize = store->withConn(Context::background(), [](Conn& c) -> Result<int64_t> {
      for (int i = 0; i < 20; i++) {
        // Each row takes its profile_id from the profiles table filled by Setup. Twenty inserts
        // leave twenty answered voters in the log.
        TOVANA_TRY(c.run("INSERT INTO voters(id, profile_id, regnum, regnum_normalized, last_name, created_at, "
                         "updated_at) SELECT ?, id, ?, ?, 'Voter', '2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z' "
                         "FROM profiles",
                         fmt::format("voter-{}", i), fmt::format("R{}", i), fmt::format("r{}", i)));
      }
      return c.queryInt("PRAGMA page_size");
    });
    EXPECT_TRUE(pageSize.ok());
    // Every insert was answered: what is on disk now is what a kill leaves.
    tovana::testing::writeAll(dir.file(kVaultRecordName), tovana::testing::readAll(live.file(kVaultRecordName)));
    // Both files are read before Close, because Close may checkpoint the log and change them.
    db = tovana::testing::readAll(live.file(kWorkspaceDatabaseName));
    wal = tovana::testing::readAll(live.file(std::string(kWorkspaceDatabaseName) + "-wal"));
    EXPECT_TRUE(vault->Close().ok());
    // Each log frame is a 24-byte frame header plus one page, after the log's 32-byte header.
    // Twenty inserts need at least twenty frames.
    const size_t frame = 24 + static_cast<size_t>(pageSize.ok() ? *pageSize : 4096);
    EXPECT_GT(wal.size(), 32 + 20 * frame);
    EXPECT_EQ(wal.size() % 512, 0u);
    // The last frame ends in the log's last sector, which the file layer filled up with zeros.
    nextFrameEnd = 32 + ((wal.size() - 32) / frame + 1) * frame;
    // An end that falls exactly on a sector boundary would not be a tear inside a sector, so the
    // frame after it is used instead.
    if (nextFrameEnd % 512 == 0) nextFrameEnd += frame;
  }
  // The files as a write torn by a power cut leaves them: the log at the kill, then noise up to
  // `size`.
  void tearLogAt(size_t size) const {
    std::string torn = wal;
    // Seeding with the size makes each tear repeatable.
    std::mt19937 noise(static_cast<unsigned>(size));
    while (torn.size() < size) torn.push_back(static_cast<char>(noise()));
    const std::string path = dir.file(kWorkspaceDatabaseName);
    tovana::testing::writeAll(path, db);
    tovana::testing::writeAll(path + "-wal", torn);
    // Without the old shared-memory index, the engine must rebuild it by reading the torn log.
    EXPECT_TRUE(removeFile(path + "-shm").ok());
  }
};

TEST(VaultUnlock, ALogTornInsideASectorOpensWithEveryAnsweredVoter) {
  KilledWorkspace killed;
  auto ctx = Context::background();
  auto voters = [&](const StorePtr& s) -> int64_t {
    auto n = s->withConn(ctx, [](Conn& c) { return c.queryInt("SELECT COUNT(*) FROM voters"); });
    return n.ok() ? *n : -1;
  };
  // The power cut came as the next frame was written: the log ends where that frame ends, inside a
  // sector. The sign-in opens the workspace with every voter.
  ASSERT_NE(killed.nextFrameEnd % 512, 0u);
  killed.tearLogAt(killed.nextFrameEnd);
  {
    VaultPtr vault = openVault(killed.dir.path());
    auto b = vault->Unlock(ctx, "ada@example.org", kPassword);
    ASSERT_TRUE(b.ok()) << b.error().text();
    // All twenty voters survive the torn frame that follows them.
    EXPECT_EQ(voters(*vault->RequireStore()), 20);
    EXPECT_TRUE(vault->Close().ok());
  }
  // The log torn at every byte of the sector where that frame ends: each opens whole. (The engine
  // alone, without syncs, so that 512 opens take moments.)
  std::string hexKey;
  for (size_t i = 0; i < killed.key.size(); i++) hexKey += fmt::format("{:02x}", killed.key[i]);
  const size_t sector = killed.nextFrameEnd / 512 * 512;
  // Tears the log at each of the 512 byte offsets in the sector where the next frame ends.
  for (size_t at = 0; at < 512; at++) {
    SCOPED_TRACE(fmt::format("log torn {} bytes into its last sector", at));
    killed.tearLogAt(sector + at);
    sqlite3* db = nullptr;
    // Opens with the encrypting VFS directly instead of through the vault. No syncs or sign-in are
    // involved, so the loop stays fast.
    ASSERT_EQ(sqlite3_open_v2(killed.dir.file(kWorkspaceDatabaseName).c_str(), &db, SQLITE_OPEN_READWRITE, kXtsVfsName),
              SQLITE_OK);
    const std::string pragmas = "PRAGMA hexkey='" + hexKey + "'; PRAGMA synchronous=OFF";
    EXPECT_EQ(sqlite3_exec(db, pragmas.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    sqlite3_stmt* st = nullptr;
    // One statement checks both the row count and the quick_check result for each tear.
    ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT COUNT(*), (SELECT quick_check FROM pragma_quick_check) FROM voters", -1,
                                 &st, nullptr),
              SQLITE_OK)
        << sqlite3_errmsg(db);
    EXPECT_EQ(sqlite3_step(st), SQLITE_ROW) << sqlite3_errmsg(db);
    EXPECT_EQ(sqlite3_column_int(st, 0), 20);
    EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(st, 1)), "ok");
    sqlite3_finalize(st);
    sqlite3_close(db);
  }
}

TEST(VaultLock, RunningOperationFailsCleanlyOnItsNextStatement) {
  LockedVault lv;
  ASSERT_TRUE(lv.vault->Unlock(Context::background(), "ada@example.org", kPassword).ok());
  auto store = lv.vault->RequireStore();
  ASSERT_TRUE(store.ok());
  // This first listing succeeds, so the later failure comes from the lock and not from the store.
  ASSERT_TRUE(ListProfiles(Context::background(), **store).ok());
  ASSERT_TRUE(lv.vault->Lock().ok());
  // The store pointer is still held after the lock, but its next statement reports the store
  // closed.
  auto after = ListProfiles(Context::background(), **store);
  ASSERT_FALSE(after.ok());
  EXPECT_TRUE(after.error().is(errDatabaseClosed)) << after.error().text();

  // Shared use of the store is refused as locked before the callback runs.
  auto shared = lv.vault->withStoreShared([](StorePtr) -> Status { return {}; });
  EXPECT_TRUE(shared.error().is(errVaultLocked));
}

TEST(VaultLock, WaitsForTheStatementInFlight) {
  LockedVault lv;
  ASSERT_TRUE(lv.vault->Unlock(Context::background(), "ada@example.org", kPassword).ok());
  auto store = lv.vault->RequireStore();
  ASSERT_TRUE(store.ok());
  std::atomic<bool> leased{false}, released{false};
  std::optional<Error> next;
  std::thread op([&] {
    // Holds a connection lease for 100 ms before running its statement. Lock arrives during this
    // sleep.
    auto r = (*store)->withConn(Context::background(), [&](Conn& c) -> Status {
      leased = true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      auto s = c.exec("SELECT COUNT(*) FROM voters");
      released = true;
      return s;
    });
    EXPECT_TRUE(r.ok());
    auto after = ListProfiles(Context::background(), **store);
    if (!after.ok()) next = after.error();
  });
  while (!leased) std::this_thread::yield();
  ASSERT_TRUE(lv.vault->Lock().ok());
  EXPECT_TRUE(released);  // Lock returned only after the running statement let go
  op.join();
  ASSERT_TRUE(next.has_value());
  EXPECT_TRUE(next->is(errDatabaseClosed)) << next->text();
  EXPECT_EQ(lv.vault->State(), kStateLocked);
}

// A lock turns new requests away at once and lets the ones already working on the store finish
// before it closes it; one that outlasts kLockDrain finds the store closed at its next statement.
TEST(VaultLock, LetsTheRequestsInUseFinishForAWhile) {
  LockedVault lv;
  ASSERT_TRUE(lv.vault->Unlock(Context::background(), "ada@example.org", kPassword).ok());
  const Context ctx = Context::background();
  // The first pass ends locked, so the second pass opens the workspace again before holding the
  // store.
  for (bool outlasts : {false, true}) {
    SCOPED_TRACE(outlasts ? "outlasts the wait" : "finishes in time");
    if (outlasts) {
      ASSERT_TRUE(lv.vault->Unlock(ctx, "ada@example.org", kPassword).ok());
    }
    // This handle keeps the store in use until it is reset.
    auto held = lv.vault->useStore();
    ASSERT_TRUE(held.ok());
    std::atomic<bool> locked{false};
    std::thread locker([&] {
      EXPECT_TRUE(lv.vault->Lock().ok());
      locked = true;
    });
    // The lock has begun once a new request is turned away.
    const auto deadline = Clock::now() + tovana::testing::kEventWait;
    while (lv.vault->useStore().ok() && Clock::now() < deadline) std::this_thread::yield();
    auto refused = lv.vault->useStore();
    ASSERT_FALSE(refused.ok());
    EXPECT_TRUE(refused.error().is(errVaultLocked));
    if (!outlasts) {
      // The held request keeps working after the lock began, and Lock has not returned yet.
      EXPECT_TRUE(ListProfiles(ctx, **held).ok()) << "the running request still works";
      EXPECT_FALSE(locked);
      // Releasing the held store lets Lock finish closing it.
      held->reset();
      locker.join();
    } else {
      // The handle is never released, so Lock returns only after its drain wait. The held request
      // then finds the store closed.
      locker.join();  // after kLockDrain
      auto after = ListProfiles(ctx, **held);
      ASSERT_FALSE(after.ok());
      EXPECT_TRUE(after.error().is(errDatabaseClosed)) << after.error().text();
    }
    EXPECT_TRUE(locked);
    EXPECT_EQ(lv.vault->State(), kStateLocked);
  }
}

TEST(VaultMutex, WaitingWriterGoesBeforeNewReaders) {
  VaultMutex mu;
  // A reader already holds the lock, so the writer below must wait.
  mu.lock_shared();
  std::mutex orderMu;
  std::vector<std::string> order;
  auto note = [&](const char* who) {
    std::lock_guard<std::mutex> l(orderMu);
    order.push_back(who);
  };
  std::thread writer([&] {
    mu.lock();
    note("writer");
    mu.unlock();
  });
  while (mu.waitingWriters() == 0) std::this_thread::yield();
  std::atomic<bool> readerStarted{false};
  std::thread reader([&] {
    readerStarted = true;
    mu.lock_shared();
    note("reader");
    mu.unlock_shared();
  });
  while (!readerStarted) std::this_thread::yield();
  // Gives the reader time to get through if the lock let new readers pass a waiting writer.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  {
    std::lock_guard<std::mutex> l(orderMu);
    EXPECT_TRUE(order.empty());  // the new reader queued behind the writer
  }
  // Releasing the first reader lets the writer in, and the queued reader goes after it.
  mu.unlock_shared();
  writer.join();
  reader.join();
  EXPECT_EQ(order, (std::vector<std::string>{"writer", "reader"}));
}

TEST(VaultEnvelope, ReadsMembersInAnyOrderAndCase) {
  // Member names differ in case, come in another order, and include an unknown member. Parsing
  // must accept all of these.
  const std::string text =
      R"({"Parallelism":4,"SALT":"c2FsdHNhbHRzYWx0c2FsdHNhbHRzYWx0c2FsdHNhbHQ","extra":[1,2],"Memory_KiB":65536,)"
      R"("iterations":3,"KDF":"argon2id","Database":"tovana-workspace.db","Version":1,"created_at":"x"})";
  auto e = parseEnvelope(text);
  ASSERT_TRUE(e.ok()) << e.error().text();
  EXPECT_TRUE(validateEnvelope(*e).ok());
  EXPECT_EQ(e->memoryKiB, 65536u);
  EXPECT_EQ(e->parallelism, 4);

  // Each of these is refused by parsing alone, before validation.
  for (const char* bad : {R"({"parallelism":256})", R"({"memory_kib":-1})", R"({"iterations":1.5})",
                          R"({"salt":5})", R"([])"}) {
    EXPECT_FALSE(parseEnvelope(bad).ok()) << bad;
  }
  auto out = toJSON(*e);
  // migrated_at is written only once it is set, and then as the last member.
  EXPECT_FALSE(out.contains("migrated_at"));
  e->migratedAt = "2026-08-15T02:17:41.5Z";
  EXPECT_EQ(toJSON(*e).back(), "2026-08-15T02:17:41.5Z");
}

TEST(VaultKey, MatchesTheArgon2Command) {
  const std::string salt = "0123456789abcdef0123456789abcdef";  // 32 bytes
  const std::string password = "  pass phrase with blanks ";
  VaultEnvelope e;
  // Only the salt is set, so the other values are the envelope's defaults. The command line below
  // uses the same cost settings the record stores.
  e.salt = base64RawEncode(reinterpret_cast<const uint8_t*>(salt.data()), salt.size());
  auto key = deriveVaultKey(password, e);
  ASSERT_TRUE(key.ok()) << key.error().text();
  ASSERT_EQ(key->size(), 64u);
  std::string out;
  // printf '%s' passes the password byte for byte, so the leading and trailing blanks must reach
  // the derivation unchanged.
  ASSERT_EQ(tovana::testing::runCommand(
                "printf '%s' '" + password + "' | argon2 " + salt + " -id -t 3 -k 65536 -p 4 -l 64 -r", &out),
            0);
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  EXPECT_EQ(hexEncode(key->data(), key->size()), out);

  // The same envelope with one iteration is refused before any derivation.
  e.iterations = 1;
  auto bad = deriveVaultKey(password, e);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().text(), "desktop vault envelope is invalid");
}

TEST(VaultRecordFile, WriteIsAtomicAndIndented) {
  TempDir dir;
  const std::string path = dir.file("r.json");
  nlohmann::ordered_json j = {{"b", 1}, {"a", {{"c", "x"}}}};
  ASSERT_TRUE(writeJSONAtomic(path, j, 0640).ok());
  // Members keep their insertion order, use two-space indentation and end with one newline.
  EXPECT_EQ(tovana::testing::readAll(path), "{\n  \"b\": 1,\n  \"a\": {\n    \"c\": \"x\"\n  }\n}\n");
#ifndef _WIN32
  EXPECT_EQ(privacyOf(path), "0640");  // Windows keeps every file its owner's alone
#endif
  // The temporary file used for the atomic write is gone once the write has succeeded.
  EXPECT_FALSE(pathExists(path + ".tmp"));
}

}  // namespace
}  // namespace tovana::storage
