// A set-up workspace served by the real program for the domain route tests, voter bodies, and
// multipart forms built byte by byte.
#pragma once

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <filesystem>
#include <thread>

#include "api/http_server.h"
#include "api/service.h"
#include "domain/exports.h"
#include "storage/passwords.h"
#include "storage/store.h"
#include "storage/vault.h"
#include "support/service_process.h"
#include "support/test_support.h"

namespace tovana::testing {

// The administrator's credentials. setupBody and makeLegacy store them, and unlock sends them, so
// an unlock after a lock or a restart succeeds with these same values.
inline constexpr const char* kAdminEmail = "ada@example.org";
inline constexpr const char* kAdminPassword = "correct horse battery";
// The exact body a store route answers on a locked workspace. It is compared byte for byte,
// trailing newline included, the same shape errorBody builds with code VAULT_LOCKED.
inline constexpr const char* kLockedBody =
    "{\"code\":\"VAULT_LOCKED\",\"error\":\"Unlock this workspace to continue.\"}\n";
// The one boundary used both to build form bodies in multipartBody and to announce them in
// formHeaders. The two must agree for the server to find the parts.
inline constexpr const char* kFormBoundary = "tovana-test-boundary-7Q";

// A first-run setup request. The idempotency key is fixed, and ordered_json keeps the members in
// this order when dumped. Only telemetry varies; RoutesService passes its own telemetry argument
// through.
inline nlohmann::ordered_json setupBody(const std::string& telemetry = "disabled") {
  return {{"idempotency_key", "first-run-1"}, {"organization", "County Board"}, {"workspace_name", "General"},
          {"scope_type", "municipality"},     {"scope_name", "Riverton"},       {"division_key", ""},
          {"admin_name", "Ada Admin"},        {"admin_email", kAdminEmail},     {"admin_password", kAdminPassword},
          {"telemetry", telemetry}};
}

// Builds the expected error answer byte for byte. nlohmann::json keeps keys sorted, so "code"
// comes before "error". An empty code leaves the member out, which gives {"error":"local service
// error"}\n for errorBody("", "local service error").
inline std::string errorBody(const std::string& code, const std::string& message) {
  nlohmann::json j;
  if (!code.empty()) j["code"] = code;
  j["error"] = message;
  return j.dump() + "\n";
}

// A voter body with every member present.
inline nlohmann::ordered_json voterBody(const std::string& regnum, const std::string& first, const std::string& last,
                                        const std::string& pa = "", const std::string& zone = "",
                                        const std::string& birthDate = "") {
  // Every member is present, with empty strings for unset text and a numeric age of 0. Tests
  // change single members (a text age, an extra member) to make a body the route refuses.
  return {{"regnum", regnum}, {"regDate", ""},        {"pa", pa},           {"division", ""},
          {"lastName", last}, {"firstName", first},   {"middleName", ""},   {"otherName", ""},
          {"houseNo", ""},    {"street", ""},         {"dStreet", ""},      {"birthDate", birthDate},
          {"age", 0},         {"doc_type", ""},       {"occupation", ""},   {"workplace", ""},
          {"gender", ""},     {"vote_pref", ""},      {"tel", ""},          {"zone", zone},
          {"street_capt", ""}};
}

// One part of a multipart form, as multipartBody writes it.
struct FormPart {
  std::string name;
  std::optional<std::string> filename;  // a file part when set
  std::string data;
};

// Each part is written as the delimiter line, a Content-Disposition header, a blank line, the data
// and CRLF, and the closing delimiter ends with "--". For a single part {"mode", none, "master"}
// the result is "--tovana-test-boundary-7Q\r\nContent-Disposition: form-data;
// name=\"mode\"\r\n\r\nmaster\r\n--tovana-test-boundary-7Q--\r\n". Names and filenames go in
// verbatim, with no escaping.
inline std::string multipartBody(const std::vector<FormPart>& parts) {
  std::string out;
  for (const auto& p : parts) {
    out += std::string("--") + kFormBoundary + "\r\nContent-Disposition: form-data; name=\"" + p.name + "\"";
    // Only a part with a filename gets a Content-Type header; a part without one is a plain form
    // field.
    if (p.filename) out += "; filename=\"" + *p.filename + "\"\r\nContent-Type: application/octet-stream";
    out += "\r\n\r\n" + p.data + "\r\n";
  }
  return out + "--" + kFormBoundary + "--\r\n";
}

inline std::vector<std::pair<std::string, std::string>> formHeaders() {
  return {{"Content-Type", std::string("multipart/form-data; boundary=") + kFormBoundary}};
}

// An older installation's plain database in `dataDir`: its set-up and one administrator.
inline void makeLegacy(const std::string& dataDir) {
  // Creates the directory and any parents; this does nothing if they already exist.
  std::filesystem::create_directories(dataDir);
  const Context ctx = Context::background();
  auto opened = storage::OpenStore(ctx, dataDir);
  ASSERT_TRUE(opened.ok()) << opened.error().text();
  auto hash = storage::hashPassword(kAdminPassword);
  ASSERT_TRUE(hash.ok());
  // All three rows go in one transaction, in the order their ids refer to one another: the
  // installation 'inst', then the profile 'p-local' that names it, then the administrator that
  // names that profile.
  auto st = (*opened)->transaction(ctx, [&](storage::Conn& c) -> Status {
    TOVANA_TRY(c.run("INSERT INTO installations VALUES ('inst', 'disabled', 1, '2025-01-01T00:00:00Z', "
                     "'2025-01-01T00:00:00Z')"));
    TOVANA_TRY(c.run("INSERT INTO profiles (id, installation_id, kind, name, organization, scope_type, scope_name, "
                     "division_key, active, created_at) VALUES ('p-local', 'inst', 'local', 'Legacy Office', "
                     "'County Board', 'municipality', 'Riverside', '', 1, '2025-01-01T00:00:00Z')"));
    // The email and the hash of kAdminPassword are bound as parameters, so unlocking with the
    // fixture's credentials matches this row.
    return c.run("INSERT INTO administrators (id, profile_id, name, email, password_hash, created_at) VALUES "
                 "('a1', 'p-local', 'Ada Admin', ?, ?, '2025-01-01T00:00:00Z')",
                 std::string(kAdminEmail), *hash);
  });
  // ASSERT in a void helper returns only from makeLegacy; the caller goes on, with the failure
  // recorded.
  ASSERT_TRUE(st.ok()) << st.error().text();
  // The store is closed before returning, because prepare runs before the service program is
  // started on this same directory.
  ASSERT_TRUE((*opened)->Close().ok());
}

// One service program with a set-up, unlocked workspace in a temporary directory.
class RoutesService {
 public:
  // `prepare` may put files into the data directory before the program starts.
  explicit RoutesService(const std::string& telemetry = "disabled", bool setUp = true,
                         const std::function<void(const std::string& dataDir)>& prepare = {}) {
    // prepare runs before the process exists, so whatever it writes is present when the program
    // starts.
    if (prepare) prepare(dir_.file("data"));
    process_ = std::make_unique<ServiceProcess>(ServiceProcess::defaultEnv(dir_));
    // A failed start is recorded together with the program's stderr instead of aborting, and addr_
    // is then left empty.
    auto addr = process_->waitReady();
    EXPECT_TRUE(addr) << process_->stderrText();
    if (addr) addr_ = *addr;
    // With setUp false the workspace is left without its first-run setup.
    if (setUp) {
      auto created = call("POST", "/v1/desktop/setup", setupBody(telemetry).dump());
      EXPECT_EQ(created.status, 201) << created.body;
    }
  }

  HttpAnswer call(const std::string& method, const std::string& target, const std::string& body = {},
                  std::vector<std::pair<std::string, std::string>> headers = {}) {
    return httpAuthed(addr_, method, target, body, std::move(headers));
  }
  // A status of 0 yields an empty json instead of parsing an empty body. Error answers of 300 and
  // above are still parsed, after the failed expectation.
  nlohmann::json json(const std::string& method, const std::string& target, const std::string& body = {}) {
    auto a = call(method, target, body);
    EXPECT_LT(a.status, 300) << method << " " << target << ": " << a.body;
    return a.status == 0 ? nlohmann::json() : nlohmann::json::parse(a.body);
  }
  HttpAnswer unlock() {
    return call("POST", "/v1/desktop/unlock",
                nlohmann::json{{"email", kAdminEmail}, {"password", kAdminPassword}}.dump());
  }
  // The new voter's id.
  std::string createVoter(const nlohmann::ordered_json& body) {
    // Answers an empty id when the create was refused, with the body recorded in the failure.
    auto a = call("POST", "/v1/desktop/voters", body.dump());
    EXPECT_EQ(a.status, 201) << a.body;
    return a.status == 201 ? nlohmann::json::parse(a.body)["id"].get<std::string>() : std::string();
  }

  const TempDir& dir() const { return dir_; }
  const std::string& address() const { return addr_; }
  ServiceProcess& process() { return *process_; }

 private:
  // dir_ is declared before process_, so it is destroyed after it. The program is gone before its
  // temporary directory is removed.
  TempDir dir_;
  std::unique_ptr<ServiceProcess> process_;
  std::string addr_;
};

// The service's handler on a server in this process, so that a test can reach into what it runs,
// with a set-up, unlocked workspace.
class InProcessService {
 public:
  // Opens the vault in a temporary directory and builds the handler over it. The server listens on
  // port 0, so the system picks a free port, and it serves on its own thread before the setup
  // request is sent. An early return leaves server_ null, so stop() does nothing and serving_ is
  // never started.
  InProcessService() {
    auto vault = storage::OpenVault(dir_.file("data"));
    EXPECT_TRUE(vault.ok()) << vault.error().text();
    if (!vault.ok()) return;
    api::ServiceDeps deps;
    deps.vault = *vault;
    deps.token = kTestToken;
    deps.background = &tasks_;
    auto handler = api::NewHandler(deps);
    EXPECT_TRUE(handler.ok());
    if (!handler.ok()) return;
    server_ = std::make_unique<api::HttpServer>(*handler);
    EXPECT_TRUE(server_->listen("127.0.0.1:0").ok());
    serving_ = std::thread([this] { (void)server_->serve(); });
    // Read after listen, so the address carries the port actually bound, not 0.
    addr_ = server_->boundAddress();
    auto created = call("POST", "/v1/desktop/setup", setupBody().dump());
    EXPECT_EQ(created.status, 201) << created.body;
  }
  ~InProcessService() { stop(); }
  InProcessService(const InProcessService&) = delete;
  InProcessService& operator=(const InProcessService&) = delete;

  // Ends the server, its connection threads and the background tasks, freeing what they held.
  void stop() {
    // Makes stop idempotent, so the destructor can run it after an explicit stop.
    if (!server_) return;
    (void)server_->shutdown(std::chrono::seconds(5));
    // Joining after shutdown waits for serve to return. A std::thread still joinable at
    // destruction would call std::terminate.
    if (serving_.joinable()) serving_.join();
    // Background tasks are stopped only after serving has ended, and the server object is released
    // last.
    tasks_.stopAll();
    server_.reset();
  }
  HttpAnswer call(const std::string& method, const std::string& target, const std::string& body = {},
                  std::vector<std::pair<std::string, std::string>> headers = {}) {
    return httpAuthed(addr_, method, target, body, std::move(headers));
  }

 private:
  TempDir dir_;
  // tasks_ is declared before server_, so the server is destroyed first; stop() has normally
  // released it already.
  api::BackgroundTasks tasks_;
  std::unique_ptr<api::HttpServer> server_;
  std::thread serving_;
  std::string addr_;
};

// With registerWorkbook's split, the 120 voters fall 60 in North and 60 in South, with 40 in P1 (i
// % 3 == 0) and 80 in P2. The tests' expected counts derive from these numbers.
inline constexpr int kRegisterVoters = 120;

// Voters R-000.. in zones North (even) and South (odd), polling areas P1 and P2; or all in the
// zone and polling area "Elsewhere".
inline std::string registerWorkbook(int n, const std::string& prefix = "R-", bool elsewhere = false) {
  // For example, i = 4 gives regnum "R-004", polling area P2 (4 % 3 = 1), zone North (even) and
  // age 34. "%03d" pads to three digits only, so n above 1000 gives longer numbers, which still
  // fit num[16].
  std::vector<domain::Voter> voters;
  for (int i = 0; i < n; i++) {
    domain::Voter v;
    char num[16];
    std::snprintf(num, sizeof num, "%03d", i);
    v.Regnum = prefix + num;
    v.FirstName = "First" + std::string(num);
    v.LastName = "Last" + std::string(num);
    v.PA = elsewhere ? "Elsewhere" : i % 3 == 0 ? "P1" : "P2";
    v.Zone = elsewhere ? "Elsewhere" : i % 2 == 0 ? "North" : "South";
    v.Age = 30 + i % 50;
    voters.push_back(v);
  }
  // On failure the expectation is recorded and an empty string is returned, which the import route
  // then refuses as empty.
  auto book = domain::VoterWorkbook(voters);
  EXPECT_TRUE(book.ok());
  return book.ok() ? *book : std::string();
}

// The parts go in the order mode, strategy, file, with defaults master and overwrite.
inline std::string uploadForm(const std::string& filename, const std::string& bytes, const std::string& mode = "master",
                       const std::string& strategy = "overwrite") {
  return multipartBody({{"mode", std::nullopt, mode}, {"strategy", std::nullopt, strategy}, {"file", filename, bytes}});
}

// Polls the job until it leaves "validating" and "processing".
inline nlohmann::json waitForJob(RoutesService& svc, const std::string& id) {
  nlohmann::json job;
  // At most 500 polls 20 ms apart, about ten seconds plus request time. After that the last job
  // seen is returned, with the failure recorded.
  for (int i = 0; i < 500; i++) {
    job = svc.json("GET", "/v1/desktop/imports/" + id);
    if (job["status"] != "validating" && job["status"] != "processing") return job;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ADD_FAILURE() << "import did not end: " << job.dump();
  return job;
}

// A suite served by one program whose register holds kRegisterVoters voters, imported through
// the import route.
class ImportedRegister : public ::testing::Test {
 protected:
  // One program per suite. The setup asserts that all 120 rows were inserted, so every test can
  // rely on the full register.
  static void SetUpTestSuite() {
    svc_ = new RoutesService();
    auto started = svc_->call("POST", "/v1/desktop/imports",
                              uploadForm("register.xlsx", registerWorkbook(kRegisterVoters)), formHeaders());
    ASSERT_EQ(started.status, 202) << started.body;
    auto job = waitForJob(*svc_, nlohmann::json::parse(started.body)["id"]);
    ASSERT_EQ(job["status"], "completed") << job.dump();
    ASSERT_EQ(job["inserted_rows"], kRegisterVoters);
  }
  static void TearDownTestSuite() {
    delete svc_;
    svc_ = nullptr;
  }
  // ImportRoutes and ReportRoutes share this one pointer. Each suite sets it in its own
  // SetUpTestSuite and clears it in TearDownTestSuite, so suites run one after another each get
  // their own program.
  static inline RoutesService* svc_ = nullptr;
};

}  // namespace tovana::testing
