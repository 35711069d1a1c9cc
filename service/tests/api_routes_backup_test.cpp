// Backup, inspection, restore and legacy migration routes against the real program: the fixed
// messages and codes of every failure, the backup event's duration buckets, and what each route
// leaves behind.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "api/routes_backup.h"
#include "api_routes_fixture.h"

namespace tovana::api {
namespace {

using namespace std::chrono_literals;
using testing::errorBody;
using testing::makeLegacy;
using testing::RoutesService;
using testing::voterBody;

// The fixed answers the backup and restore routes are expected to give, each built by errorBody
// from a code and a message.
const std::string kInvalidBackupBody = errorBody("INVALID_BACKUP", "request body is invalid");
const std::string kUnreadable = errorBody("INVALID_BACKUP", "The selected backup could not be authenticated or read.");
const std::string kRestoreFailed = errorBody(
    "RESTORE_FAILED", "Tovana could not verify and restore the selected backup. The current workspace was not changed.");
const std::string kConfirm =
    errorBody("RESTORE_CONFIRMATION_REQUIRED", "Confirm that the current workspace will be replaced.");

// Lower bounds are inclusive. 999 ms is under_1s, 1 s is under_5s, 29999 ms is under_30s, and 30 s
// moves to 30s_plus.
TEST(BackupDuration, Buckets) {
  const std::vector<std::pair<std::chrono::steady_clock::duration, std::string>> cases = {
      {0ms, "under_1s"},         {999ms, "under_1s"},  {1s, "under_5s"},      {4900ms, "under_5s"},
      {5s, "under_30s"},         {29999ms, "under_30s"}, {30s, "30s_plus"},   {10min, "30s_plus"},
  };
  for (const auto& [elapsed, bucket] : cases) {
    EXPECT_EQ(telemetryDurationBucket(elapsed), bucket)
        << std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  }
}

// Reads the queued event count from the status route. Tests compare it before and after a call to
// see which calls record an event.
int64_t queued(RoutesService& svc) { return svc.json("GET", "/v1/desktop/telemetry/status")["queued"]; }

// Builds an inspect or restore body. confirmed is added only when given, so the "left out" case
// sends no such member at all.
std::string body(const std::string& source, const std::string& password, std::optional<bool> confirmed = {}) {
  nlohmann::ordered_json j{{"source", source}, {"password", password}};
  if (confirmed) j["confirmed"] = *confirmed;
  return j.dump();
}

// Returns the registration numbers on the first listing page, in the listing's own order.
std::vector<std::string> regnums(RoutesService& svc) {
  std::vector<std::string> out;
  auto page = svc.json("GET", "/v1/desktop/voters");
  for (const auto& v : page["items"]) out.push_back(v["regnum"]);
  return out;
}

// Starts with one voter so the backup holds known content. After the restore, only R-1 must
// remain.
TEST(BackupRoutes, BackupInspectAndRestore) {
  RoutesService svc("enabled");
  svc.createVoter(voterBody("R-1", "Ann", "Smith"));
  const int64_t before = queued(svc);

  // A refused body earns no event; a failed and a successful backup earn one each.
  auto refused = svc.call("POST", "/v1/desktop/backups", R"({"destination":"x","format":"zip"})");
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.body, kInvalidBackupBody);
  EXPECT_EQ(queued(svc), before);

  // A plain file sits where a directory is needed, so the destination under it cannot be created
  // and the backup fails with BACKUP_FAILED.
  testing::writeAll(svc.dir().file("plain-file"), "x");
  auto failed = svc.call("POST", "/v1/desktop/backups",
                         nlohmann::json{{"destination", svc.dir().file("plain-file/inside/b")}}.dump());
  EXPECT_EQ(failed.status, 400);
  EXPECT_EQ(failed.body,
            errorBody("BACKUP_FAILED", "Tovana could not create a backup at the selected location."));
  EXPECT_EQ(queued(svc), before + 1);

  // The destination has no extension. The route adds the backup extension, and that file is
  // checked below.
  auto made = svc.call("POST", "/v1/desktop/backups",
                       nlohmann::json{{"destination", svc.dir().file("backups/first")}}.dump());
  ASSERT_EQ(made.status, 201) << made.body;
  EXPECT_EQ(queued(svc), before + 2);
  auto info = nlohmann::ordered_json::parse(made.body);
  // Parsed as ordered_json so the check sees members in the order the service wrote them, with
  // version first.
  EXPECT_EQ(info.begin().key(), "version");
  EXPECT_EQ(info["version"], 1);
  const std::string file = svc.dir().file("backups/first.tovana-backup");
  ASSERT_TRUE(std::filesystem::exists(testing::fsPath(file)));

  // A file with the backup extension but content that is not a readable backup.
  testing::writeAll(svc.dir().file("not-a-backup.tovana-backup"), "TOVANA-BACKUP-V2\nnothing");
  struct Case {
    const char* name;
    std::string body;
    std::string answer;
  };
  // A wrong password, a missing file and a foreign file all get the same message, so the answer
  // does not reveal which one it was. Only a refused body differs.
  const std::vector<Case> inspections = {
      {"wrong password", body(file, "not the password"), kUnreadable},
      {"missing file", body(svc.dir().file("missing.tovana-backup"), testing::kAdminPassword), kUnreadable},
      {"not a backup", body(svc.dir().file("not-a-backup.tovana-backup"), testing::kAdminPassword), kUnreadable},
      {"undeclared member", body(file, testing::kAdminPassword, true), kInvalidBackupBody},
  };
  for (const auto& c : inspections) {
    SCOPED_TRACE(c.name);
    auto a = svc.call("POST", "/v1/desktop/restores/inspect", c.body);
    EXPECT_EQ(a.status, 400);
    EXPECT_EQ(a.body, c.answer);
  }
  auto inspected = svc.call("POST", "/v1/desktop/restores/inspect", body(file, testing::kAdminPassword));
  EXPECT_EQ(inspected.status, 200);
  // Inspecting with the right password returns exactly the information the backup answered when it
  // was made.
  EXPECT_EQ(inspected.body, made.body);

  // R-2 exists only in the current workspace, not in the backup, so it must be gone after a
  // successful restore.
  svc.createVoter(voterBody("R-2", "Ben", "Later"));
  const std::vector<Case> restores = {
      // Without the confirmation the vault is not asked, so even a missing file gets this answer.
      {"not confirmed", body(svc.dir().file("missing"), testing::kAdminPassword, false), kConfirm},
      {"confirmation left out", body(file, testing::kAdminPassword), kConfirm},
      {"confirmation as text", R"({"source":"x","password":"y","confirmed":"true"})", kInvalidBackupBody},
      {"wrong password", body(file, "not the password", true), kRestoreFailed},
      {"missing file", body(svc.dir().file("missing"), testing::kAdminPassword, true), kRestoreFailed},
  };
  for (const auto& c : restores) {
    SCOPED_TRACE(c.name);
    auto a = svc.call("POST", "/v1/desktop/restores", c.body);
    EXPECT_EQ(a.status, 400);
    EXPECT_EQ(a.body, c.answer);
  }
  // The failed restores leave the workspace unchanged, with both voters listed.
  EXPECT_EQ(regnums(svc), (std::vector<std::string>{"R-2", "R-1"}));  // by last name: Later, Smith

  // Locked: no backup, but a restore opens the restored workspace.
  ASSERT_EQ(svc.call("POST", "/v1/desktop/lock").status, 204);
  auto locked = svc.call("POST", "/v1/desktop/backups",
                         nlohmann::json{{"destination", svc.dir().file("backups/second")}}.dump());
  EXPECT_EQ(locked.status, 423);
  EXPECT_EQ(locked.body, errorBody("BACKUP_FAILED", "Unlock this workspace before creating a backup."));
  // The locked refusal leaves no backup file behind.
  EXPECT_FALSE(std::filesystem::exists(testing::fsPath(svc.dir().file("backups/second.tovana-backup"))));

  // A restore is allowed while locked and answers with the bootstrap state, which reports the
  // workspace as unlocked and set up.
  auto restored = svc.call("POST", "/v1/desktop/restores", body(file, testing::kAdminPassword, true));
  ASSERT_EQ(restored.status, 200) << restored.body;
  auto boot = nlohmann::json::parse(restored.body);
  EXPECT_EQ(boot["vault_state"], "unlocked");
  EXPECT_EQ(boot["setup_complete"], true);
  // Only the voter saved in the backup remains.
  EXPECT_EQ(regnums(svc), std::vector<std::string>{"R-1"});
}

// Sign-in body with the admin email, used for the migration route.
std::string signIn(const std::string& password) {
  return nlohmann::json{{"email", testing::kAdminEmail}, {"password", password}}.dump();
}

// Without legacy data, a malformed body answers INVALID_REQUEST, and a valid sign-in answers
// MIGRATION_FAILED.
TEST(MigrationRoutes, RefusalsAndTheMigration) {
  {
    RoutesService fresh("disabled", false);
    auto bad = fresh.call("POST", "/v1/desktop/migrate", R"({"email":"a@example.org"} x)");
    EXPECT_EQ(bad.status, 400);
    EXPECT_EQ(bad.body, errorBody("INVALID_REQUEST", "request body is invalid"));
    auto none = fresh.call("POST", "/v1/desktop/migrate", signIn(testing::kAdminPassword));
    EXPECT_EQ(none.status, 400);
    EXPECT_EQ(none.body, errorBody("MIGRATION_FAILED", "Tovana could not secure this workspace."));
  }

  // makeLegacy prepares the old store, so bootstrap reports that migration is required.
  RoutesService svc("disabled", false, makeLegacy);
  EXPECT_EQ(svc.json("GET", "/v1/desktop/bootstrap")["vault_state"], "migration_required");
  auto wrong = svc.call("POST", "/v1/desktop/migrate", signIn("not the password"));
  EXPECT_EQ(wrong.status, 401);
  EXPECT_EQ(wrong.body, errorBody("INVALID_CREDENTIALS", "Email or password is incorrect."));
  // A wrong password answers 401 and leaves the legacy database file in place.
  EXPECT_TRUE(std::filesystem::exists(testing::fsPath(svc.dir().file("data/tovana-desktop.sqlite3"))));

  auto migrated = svc.call("POST", "/v1/desktop/migrate", signIn(testing::kAdminPassword));
  ASSERT_EQ(migrated.status, 200) << migrated.body;
  EXPECT_EQ(nlohmann::json::parse(migrated.body)["vault_state"], "unlocked");
  EXPECT_EQ(svc.call("GET", "/v1/desktop/voters").status, 200);
  // After the migration, voter routes answer and the legacy database file has been removed.
  EXPECT_FALSE(std::filesystem::exists(testing::fsPath(svc.dir().file("data/tovana-desktop.sqlite3"))));
  // The admin password never appears in the process's log output.
  EXPECT_EQ(svc.process().stderrText().find(testing::kAdminPassword), std::string::npos);
}

}  // namespace
}  // namespace tovana::api
