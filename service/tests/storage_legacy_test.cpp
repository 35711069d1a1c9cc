// Legacy migration on a plain database built by the test, and the destruction of plain files.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "common/files.h"
#include "storage/legacy.h"
#include "storage/passwords.h"
#include "storage/setup.h"
#include "storage/store.h"
#include "storage/vault.h"
#include "support/test_support.h"

namespace tovana::storage {
namespace {

using tovana::testing::readAll;
using tovana::testing::TempDir;
using tovana::testing::writeAll;

// One background context, never cancelled, serves every store, vault and migration call in this
// file.
const Context kCtx = Context::background();
// The first administrator's password, hashed with our own hashPassword. It is also the credential
// that each refusal case other than the password ones uses to sign in.
const char* const kFirstPassword = "first-admin-password";
const char* const kSecondPassword = "second-admin-password";

// The defaults build an installation that migrates cleanly. Each refusal case changes exactly one
// field so that a single validation fails.
struct LegacyOptions {
  std::string telemetry = "enabled";
  std::string secondPassword = kSecondPassword;
  std::string secondCloudURL = "https://two.example.org";
  // Sets which row gets active = 1: p-local when true, p-one when false. p-two is never active.
  bool localActive = false;  // otherwise the first cloud profile is the active one
};

// A password hash made by the argon2 command, which (unlike ours) also hashes passwords that
// are too short for a new installation. A Windows program cannot start the Linux command: there
// the library's own derivation makes the same string.
std::string argon2Hash(const std::string& password) {
#ifdef _WIN32
  // The same salt as the command line below, so both branches give the same encoded string for a
  // password.
  const std::string salt = "saltsaltsalt1234";
  uint8_t raw[32];
  // Time cost 3, 64 MiB of memory and parallelism 2, with a 32-byte output, as the command below
  // asks for with -t 3 -k 65536 -p 2 -l 32.
  EXPECT_EQ(argon2idGated(3, 65536, 2, password, salt.data(), salt.size(), raw, sizeof raw), 0);
  // Builds the encoded form that argon2 -e prints: parameters, then the unpadded base64 salt and
  // hash, separated by '$'.
  return "$argon2id$v=19$m=65536,t=3,p=2$" +
         base64RawEncode(reinterpret_cast<const uint8_t*>(salt.data()), salt.size()) + "$" +
         base64RawEncode(raw, sizeof raw);
#else
  // printf '%s' hands the password to argon2 without a trailing newline, which would otherwise be
  // hashed as part of it.
  std::string out;
  const int rc = tovana::testing::runCommand(
      "printf '%s' '" + password + "' | argon2 saltsaltsalt1234 -id -t 3 -k 65536 -p 2 -l 32 -e", &out);
  EXPECT_EQ(rc, 0);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
#endif
}

// An older installation: plain file, set-up rows, two administrators, two cloud profiles (the
// first without a launch path), and rows that must stay behind.
void makeLegacy(const std::string& dir, const LegacyOptions& o = {}) {
  // After this setup and Close, the directory holds only tovana-desktop.sqlite3, which the tests
  // treat as the plain legacy file.
  auto opened = OpenStore(kCtx, dir);
  ASSERT_TRUE(opened.ok()) << opened.error().text();
  StorePtr s = *opened;
  auto h1 = hashPassword(kFirstPassword);
  ASSERT_TRUE(h1.ok());
  // Hashed before the transaction starts, so the slow derivation or external command runs outside
  // it.
  const std::string secondHash = argon2Hash(o.secondPassword);
  // All rows go in one transaction. The first failing statement returns its status, and the
  // assertion below reports its text.
  auto r = s->transaction(kCtx, [&](Conn& c) -> Status {
    TOVANA_TRY(c.run("INSERT INTO installations VALUES ('inst', ?, 1, '2025-01-01T00:00:00Z', '2025-01-01T00:00:00Z')",
                     o.telemetry));
    TOVANA_TRY(c.run(
        "INSERT INTO profiles (id, installation_id, kind, name, organization, scope_type, scope_name, division_key, "
        "active, created_at) VALUES ('p-local', 'inst', 'local', 'Legacy Office', 'County Board', 'municipality', "
        "'Riverside', 'D-7', ?, '2025-01-01T00:00:00Z')",
        o.localActive ? 1 : 0));
    // p-one is stored with an empty launch_path. The migration test expects it to come out as
    // "/login", while p-two keeps "/workspace".
    TOVANA_TRY(c.run(
        "INSERT INTO profiles (id, installation_id, kind, name, organization, cloud_url, launch_path, active, "
        "connection_ok, created_at) VALUES ('p-one', 'inst', 'cloud', 'Cloud One', 'County Board', "
        "'https://one.example.org', '', ?, 1, '2025-01-02T00:00:00Z')",
        o.localActive ? 0 : 1));
    TOVANA_TRY(c.run(
        "INSERT INTO profiles (id, installation_id, kind, name, organization, cloud_url, launch_path, active, "
        "connection_ok, created_at) VALUES ('p-two', 'inst', 'cloud', 'Cloud Two', 'County Board', ?, '/workspace', "
        "0, 0, '2025-01-03T00:00:00Z')",
        o.secondCloudURL));
    // Both administrators belong to p-local. a1 is the older one, and the migration test expects
    // only a1's name and address to be carried.
    TOVANA_TRY(c.run("INSERT INTO administrators (id, profile_id, name, email, password_hash, created_at) VALUES "
                     "('a1', 'p-local', 'First Admin', 'first@legacy.example', ?, '2025-01-01T00:00:00Z')",
                     *h1));
    TOVANA_TRY(c.run("INSERT INTO administrators (id, profile_id, name, email, password_hash, created_at) VALUES "
                     "('a2', 'p-local', 'Second Admin', 'second@legacy.example', ?, '2025-01-02T00:00:00Z')",
                     secondHash));
    // A register row. The migration must leave it behind, which is checked by expecting zero
    // voters.
    return c.run(
        "INSERT INTO voters (id, profile_id, regnum, regnum_normalized, created_at, updated_at) VALUES "
        "('v1', 'p-local', 'R-1', 'R-1', '2025-01-01T00:00:00Z', '2025-01-01T00:00:00Z')");
  });
  ASSERT_TRUE(r.ok()) << r.error().text();
  // Closing releases the connection before the vault opens the same directory.
  ASSERT_TRUE(s->Close().ok());
}

// Sorted, so comparisons with literal name lists do not depend on the directory's iteration order.
std::vector<std::string> dirNames(const TempDir& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(tovana::testing::fsPath(dir.path()))) {
    out.push_back(tovana::testing::utf8Name(e.path()));
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Records a non-fatal failure and yields nullptr when the vault cannot open.
VaultPtr openVault(const TempDir& dir) {
  auto v = OpenVault(dir.path());
  EXPECT_TRUE(v.ok());
  return v.ok() ? *v : nullptr;
}

TEST(LegacyMigration, CarriesTheSetUpAndCloudProfilesAndDestroysThePlainFile) {
  // Run once with each kind of profile active, to check that the active choice survives the
  // migration.
  for (bool localActive : {false, true}) {
    SCOPED_TRACE(localActive ? "local profile active" : "cloud profile active");
    TempDir dir;
    makeLegacy(dir.path(), {.localActive = localActive});
    const std::string legacy = dir.file("tovana-desktop.sqlite3");
    // A companion file beside the plain file. The final directory listing shows it must be
    // destroyed along with it.
    writeAll(legacy + "-journal", "companion");
    const size_t legacySize = readAll(legacy).size();
    // The hard link keeps the data reachable after the plain name is unlinked. The test can then
    // see that its contents were overwritten first.
    ASSERT_TRUE(tovana::testing::makeHardLink(legacy, dir.file("hard-link")));

    VaultPtr vault = openVault(dir);
    ASSERT_EQ(vault->State(), "migration_required");
    // The second administrator signs in; the first one's name and address are carried.
    auto boot = MigrateLegacy(*vault, kCtx, " SECOND@legacy.example ", kSecondPassword);
    ASSERT_TRUE(boot.ok()) << boot.error().text();
    EXPECT_EQ(boot->vaultState, "unlocked");
    EXPECT_EQ(boot->telemetry, "enabled");
    EXPECT_TRUE(boot->setupComplete);

    ASSERT_EQ(boot->profiles.size(), 3u);
    std::map<std::string, Profile> byName;
    for (const auto& p : boot->profiles) byName[p.name] = p;
    const Profile& local = byName["Legacy Office"];
    EXPECT_EQ(local.kind, "local");
    EXPECT_EQ(local.organization, "County Board");
    EXPECT_EQ(local.scopeType, "municipality");
    EXPECT_EQ(local.scopeName, "Riverside");
    EXPECT_EQ(local.divisionKey, "D-7");
    EXPECT_EQ(byName["Cloud One"].cloudURL, "https://one.example.org");
    EXPECT_EQ(byName["Cloud One"].launchPath, "/login");
    EXPECT_TRUE(byName["Cloud One"].connectionOK);
    EXPECT_EQ(byName["Cloud Two"].launchPath, "/workspace");
    EXPECT_FALSE(byName["Cloud Two"].connectionOK);
    ASSERT_TRUE(boot->active.has_value());
    EXPECT_EQ(boot->active->name, localActive ? "Legacy Office" : "Cloud One");
    // rfind("p-", 0) is 0 only for ids starting with "p-". Every migrated profile must therefore
    // have a newly made id, not the legacy one.
    for (const auto& p : boot->profiles) EXPECT_NE(p.id.rfind("p-", 0), 0u) << "new ids";

    StorePtr store = *vault->RequireStore();
    auto admins = store->withConn(kCtx, [](Conn& c) -> Result<std::string> {
      TOVANA_ASSIGN(Stmt st, c.prepare("SELECT group_concat(name || ' ' || email) FROM administrators"));
      TOVANA_ASSIGN(bool row, st.step());
      return row ? st.text(0) : std::string();
    });
    ASSERT_TRUE(admins.ok());
    EXPECT_EQ(*admins, "First Admin first@legacy.example");
    auto voters = store->withConn(kCtx, [](Conn& c) { return c.queryInt("SELECT COUNT(*) FROM voters"); });
    EXPECT_EQ(*voters, 0) << "the register stays behind";

    auto record = nlohmann::json::parse(readAll(dir.file("tovana-vault.json")));
    EXPECT_TRUE(record.contains("migrated_at"));
    // Checked only where the platform lets the test read file permissions.
    if (tovana::testing::privacyReadable()) {
      EXPECT_EQ(tovana::testing::privacyOf(dir.file("tovana-workspace.db")), tovana::testing::kPrivateFile);
    }

    // The plain file and its companions are gone; what other names saw of it is zeros.
    EXPECT_EQ(dirNames(dir), (std::vector<std::string>{"hard-link", "tovana-vault.json", "tovana-workspace.db",
                                                        "tovana-workspace.db-shm", "tovana-workspace.db-wal"}));
    // Every byte the hard link sees is zero, for the whole original length.
    EXPECT_EQ(readAll(dir.file("hard-link")), std::string(legacySize, '\0'));

    // The vault has left migration_required, so a second migration is refused whatever the
    // credentials.
    auto again = MigrateLegacy(*vault, kCtx, "first@legacy.example", kSecondPassword);
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error().text(), "legacy migration is not required");

    // Next sign-in: the first administrator's address with the password given to the migration.
    ASSERT_TRUE(vault->Lock().ok());
    // The migration's sign-in address no longer works. The carried administrator is a1, now
    // holding the password given to the migration.
    EXPECT_FALSE(vault->Unlock(kCtx, "second@legacy.example", kSecondPassword).ok());
    EXPECT_TRUE(vault->Unlock(kCtx, "first@legacy.example", kSecondPassword).ok());
  }
}

TEST(LegacyMigration, RefusalsLeaveThePlainFileUntouched) {
  // Each case names the expected error text, which is compared exactly.
  struct Case {
    const char* name;
    LegacyOptions legacy;
    const char* email;
    std::string password;
    std::string want;
  } cases[] = {
      {"wrong password", {}, "first@legacy.example", "not-the-password", "email or password is incorrect"},
      {"unknown address", {}, "nobody@legacy.example", kFirstPassword, "email or password is incorrect"},
      {"short legacy password", {.secondPassword = "short-8c"}, "second@legacy.example", "short-8c",
       "administrator password must contain at least 12 characters"},
      {"analytics never chosen", {.telemetry = "undecided"}, "first@legacy.example", kFirstPassword,
       "telemetry must be enabled or disabled"},
      {"cloud profile not HTTPS", {.secondCloudURL = "http://two.example.org"}, "first@legacy.example",
       kFirstPassword, "cloud URL must be a valid HTTPS address"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    makeLegacy(dir.path(), c.legacy);
    const std::string before = readAll(dir.file("tovana-desktop.sqlite3"));
    VaultPtr vault = openVault(dir);
    auto r = MigrateLegacy(*vault, kCtx, c.email, c.password);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), c.want);
    // Only credential failures are also checked for their error code.
    if (c.want == "email or password is incorrect") {
      EXPECT_TRUE(r.error().is(errInvalidCredentials));
    }
    // A refusal writes nothing: no vault record, no workspace database, and the plain file keeps
    // its exact bytes.
    EXPECT_EQ(dirNames(dir), std::vector<std::string>{"tovana-desktop.sqlite3"});
    EXPECT_EQ(readAll(dir.file("tovana-desktop.sqlite3")), before);
    EXPECT_EQ(vault->State(), "migration_required");
  }

  // A fresh, empty directory has no legacy file, so the vault never asks for migration.
  TempDir configured;
  VaultPtr vault = openVault(configured);
  EXPECT_EQ(MigrateLegacy(*vault, kCtx, "a@b.example", kFirstPassword).error().text(),
            "legacy migration is not required");
}

TEST(SecureRemove, OverwritesEveryLinkAndDeletes) {
  TempDir dir;
  const std::string path = dir.file("plain.sqlite3");
  const std::string data(200000, 'v');  // more than three 64 KiB blocks, the last one partial
  writeAll(path, data);
  ASSERT_TRUE(tovana::testing::makeHardLink(path, dir.file("hard-link")));
  writeAll(dir.file("elsewhere"), "keep me");
  ASSERT_TRUE(tovana::testing::makeSymlink(dir.file("elsewhere"), dir.file("soft-link")));

  ASSERT_TRUE(secureRemove(path).ok());
  EXPECT_FALSE(pathExists(path));
  // 200000 bytes is 3 × 65536 plus a 3392-byte tail. Reading all zeros through the other link
  // shows that every block, the tail included, was overwritten.
  EXPECT_EQ(readAll(dir.file("hard-link")), std::string(data.size(), '\0'));

  // Removing a symbolic link deletes only the link and leaves its target's contents alone.
  ASSERT_TRUE(secureRemove(dir.file("soft-link")).ok());
  EXPECT_FALSE(pathExists(dir.file("soft-link")));
  EXPECT_EQ(readAll(dir.file("elsewhere")), "keep me") << "a link's target is not overwritten";

  // A missing path counts as already removed, while a directory is refused.
  EXPECT_TRUE(secureRemove(dir.file("never-existed")).ok());
  ASSERT_TRUE(std::filesystem::create_directory(tovana::testing::fsPath(dir.file("folder"))));
  EXPECT_FALSE(secureRemove(dir.file("folder")).ok());
}

}  // namespace
}  // namespace tovana::storage
