// The workspace access routes (readiness, bootstrap, set-up, sign-in, lock) against the real
// program with a real encrypted workspace in a temporary directory.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>

#include "support/service_process.h"
#include "support/test_support.h"

namespace tovana::api {
namespace {

using testing::ServiceProcess;
using testing::TempDir;
using namespace std::chrono_literals;

// Whole response bodies are compared byte for byte, trailing newline included, so this string and
// the service's wording must change together.
constexpr const char* kInvalidRequest = "{\"code\":\"INVALID_REQUEST\",\"error\":\"request body is invalid\"}\n";
// The same answer covers a wrong password and a readable body that reaches a vault with nothing to
// open yet.
constexpr const char* kInvalidCredentials =
    "{\"code\":\"INVALID_CREDENTIALS\",\"error\":\"Email or password is incorrect.\"}\n";
// Set as the admin password by setupBody; the first test also checks that this text never appears
// in the service's stderr.
constexpr const char* kPassword = "correct horse battery";

// ordered_json keeps members in the order written here, and the idempotency key is fixed, so a
// repeated set-up with this body is answered 409. The email is mixed case, while later sign-ins
// use lowercase and are still accepted.
nlohmann::ordered_json setupBody(const std::string& telemetry = "disabled") {
  return {{"idempotency_key", "first-run-1"},  {"organization", "County Board"},  {"workspace_name", "General"},
          {"scope_type", "municipality"},      {"scope_name", "Riverton"},        {"division_key", ""},
          {"admin_name", "Ada Admin"},         {"admin_email", "Ada@Example.org"}, {"admin_password", kPassword},
          {"telemetry", telemetry}};
}

std::string unlockBody(const std::string& email, const std::string& password) {
  return nlohmann::json{{"email", email}, {"password", password}}.dump();
}

// Each test gets a fresh TempDir and must call start() before call() or ready(), which both use
// addr_.
class WorkspaceRoutes : public ::testing::Test {
 protected:
  void start() {
    // defaultEnv(dir_) points the spawned service at the temporary directory, so no test sees
    // another's workspace.
    process_ = std::make_unique<ServiceProcess>(ServiceProcess::defaultEnv(dir_));
    auto addr = process_->waitReady();
    ASSERT_TRUE(addr) << process_->stderrText();
    addr_ = *addr;
  }
  testing::HttpAnswer call(const std::string& method, const std::string& target, const std::string& body = {}) {
    return testing::httpAuthed(addr_, method, target, body);
  }
  // Uses plain httpRequest instead of httpAuthed, so readiness is checked without the credentials
  // that call() sends.
  std::string ready() { return testing::httpRequest(addr_, "GET", "/readyz").body; }

  TempDir dir_;
  std::unique_ptr<ServiceProcess> process_;
  std::string addr_;
};

TEST_F(WorkspaceRoutes, SetupLockAndSignIn) {
  start();
  auto boot = call("GET", "/v1/desktop/bootstrap");
  EXPECT_EQ(boot.status, 200);
  EXPECT_EQ(nlohmann::json::parse(boot.body)["vault_state"], "unconfigured");

  // Refused set-ups leave the workspace unconfigured.
  auto extra = setupBody();
  // One undeclared member is enough to get the generic invalid-body answer, before any field is
  // checked.
  extra["surplus"] = "x";
  auto bad = call("POST", "/v1/desktop/setup", extra.dump());
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body, "{\"error\":\"request body is invalid\"}\n");
  auto blank = setupBody();
  // A name of only spaces is refused as missing, not stored.
  blank["admin_name"] = "  ";
  auto refused = call("POST", "/v1/desktop/setup", blank.dump());
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.body, "{\"error\":\"admin_name is required\"}\n");
  EXPECT_EQ(ready(), "{\"status\":\"ready\",\"vault_state\":\"unconfigured\"}\n");

  auto created = call("POST", "/v1/desktop/setup", setupBody().dump());
  ASSERT_EQ(created.status, 201) << created.body;
  auto setup = nlohmann::json::parse(created.body);
  EXPECT_EQ(setup["telemetry"], "disabled");
  EXPECT_FALSE(setup["installation_id"].get<std::string>().empty());
  auto again = call("POST", "/v1/desktop/setup", setupBody().dump());
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(again.body, "{\"error\":\"desktop installation is already configured\"}\n");

  // Parsed as ordered_json so the test can check that sqlite_version is the first member once the
  // workspace is open; rfind("3.", 0) == 0 is a prefix test.
  auto open = nlohmann::ordered_json::parse(ready());
  EXPECT_EQ(open.begin().key(), "sqlite_version");
  EXPECT_EQ(open["sqlite_version"].get<std::string>().rfind("3.", 0), 0u);
  EXPECT_EQ(open["vault_state"], "unlocked");

  // Locking twice answers 204 with an empty body both times, so locking an already locked
  // workspace is not an error.
  for (int i = 0; i < 2; i++) {
    auto locked = call("POST", "/v1/desktop/lock");
    EXPECT_EQ(locked.status, 204);
    EXPECT_EQ(locked.body, "");
  }
  EXPECT_EQ(ready(), "{\"status\":\"ready\",\"vault_state\":\"locked\"}\n");

  // A wrong password costs at least 350 ms before the 401 arrives.
  auto t0 = std::chrono::steady_clock::now();
  auto wrong = call("POST", "/v1/desktop/unlock", unlockBody("ada@example.org", "not the password"));
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 350ms);
  EXPECT_EQ(wrong.status, 401);
  EXPECT_EQ(wrong.body, kInvalidCredentials);
  EXPECT_EQ(ready(), "{\"status\":\"ready\",\"vault_state\":\"locked\"}\n");

  auto unlocked = call("POST", "/v1/desktop/unlock", unlockBody("Ada@Example.org", kPassword));
  ASSERT_EQ(unlocked.status, 200) << unlocked.body;
  auto b = nlohmann::json::parse(unlocked.body);
  EXPECT_EQ(b["vault_state"], "unlocked");
  EXPECT_EQ(b["setup_complete"], true);
  EXPECT_EQ(b["installation_id"], setup["installation_id"]);

  // Signing in again while open: a wrong password is refused and the workspace stays open.
  EXPECT_EQ(call("POST", "/v1/desktop/unlock", unlockBody("ada@example.org", "wrong")).status, 401);
  EXPECT_EQ(nlohmann::json::parse(ready())["vault_state"], "unlocked");
  // Lowercase email with the right password succeeds, so email matching ignores case.
  EXPECT_EQ(call("POST", "/v1/desktop/unlock", unlockBody("ada@example.org", kPassword)).status, 200);

  // Nothing of the password reaches the log.
  EXPECT_EQ(process_->stderrText().find(kPassword), std::string::npos);
}

TEST_F(WorkspaceRoutes, SignInBodiesAreCheckedBeforeTheVault) {
  start();
  // The body-size limit, 1 MiB. exact is head, then 'p' padding, then the two closing characters
  // `"}`, sized so the total is exactly the limit.
  const size_t limit = 1048576;
  std::string head = "{\"email\":\"a@example.org\",\"password\":\"";
  std::string exact = head + std::string(limit - head.size() - 2, 'p') + "\"}";
  ASSERT_EQ(exact.size(), limit);

  struct Case {
    const char* name;
    std::string body;
    const char* answer;
  };
  // The last three cases pass the body checks and get the vault's answer. A literal null counts as
  // readable, and member names in another case are not rejected as undeclared.
  const std::vector<Case> cases = {
      {"no body", "", kInvalidRequest},
      {"undeclared member", R"({"email":"a@example.org","password":"x","remember":true})", kInvalidRequest},
      {"wrong type", R"({"email":"a@example.org","password":12})", kInvalidRequest},
      {"two values", R"({"email":"a"}{"email":"b"})", kInvalidRequest},
      {"one byte over 1 MiB", exact + "\n", kInvalidRequest},
      // Readable bodies reach the vault, which has nothing to open yet.
      {"exactly 1 MiB", exact, kInvalidCredentials},
      {"null", "null", kInvalidCredentials},
      {"member names in another case", R"({"EMAIL":"a@example.org","Password":"x"})", kInvalidCredentials},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = call("POST", "/v1/desktop/unlock", c.body);
    EXPECT_EQ(a.body, c.answer);
    // The expected status follows from the expected body: 400 for an unreadable request, 401 for
    // anything the vault refused.
    EXPECT_EQ(a.status, std::string(c.answer) == kInvalidRequest ? 400 : 401);
  }
}

TEST_F(WorkspaceRoutes, LegacyDatabaseRequiresMigration) {
  // An empty file at the legacy database path is enough to put the workspace into
  // migration_required.
  std::filesystem::create_directories(testing::fsPath(dir_.file("data")));
  testing::writeAll(dir_.file("data/tovana-desktop.sqlite3"), "");
  start();
  EXPECT_EQ(ready(), "{\"status\":\"ready\",\"vault_state\":\"migration_required\"}\n");
  auto unlock = call("POST", "/v1/desktop/unlock", unlockBody("ada@example.org", kPassword));
  EXPECT_EQ(unlock.status, 409);
  EXPECT_EQ(unlock.body,
            "{\"code\":\"MIGRATION_REQUIRED\",\"error\":\"This workspace must be secured before it can be opened.\"}\n");
  auto setup = call("POST", "/v1/desktop/setup", setupBody().dump());
  EXPECT_EQ(setup.status, 400);
  EXPECT_EQ(setup.body, "{\"error\":\"desktop workspace requires encrypted migration\"}\n");
}

TEST_F(WorkspaceRoutes, SetupQueuesItsEventOnlyWhenAnalyticsAreEnabled) {
  // Each choice gets its own directory and process, both destroyed at the end of the iteration, so
  // the two set-ups never share a workspace.
  for (const std::string choice : {"disabled", "enabled"}) {
    SCOPED_TRACE(choice);
    TempDir dir;
    ServiceProcess p(ServiceProcess::defaultEnv(dir));
    auto addr = p.waitReady();
    ASSERT_TRUE(addr) << p.stderrText();
    ASSERT_EQ(testing::httpAuthed(*addr, "POST", "/v1/desktop/setup", setupBody(choice).dump()).status, 201);
    // The relay address refuses connections, so a queued event stays queued.
    auto status = nlohmann::json::parse(testing::httpAuthed(*addr, "GET", "/v1/desktop/telemetry/status").body);
    EXPECT_EQ(status["preference"], choice);
    // Only the enabled preference leaves one set-up event in the queue.
    EXPECT_EQ(status["queued"], choice == "enabled" ? 1 : 0);
  }
}

}  // namespace
}  // namespace tovana::api
