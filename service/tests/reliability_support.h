// Helpers of the reliability tests: the real service program on a data directory that outlives
// it (so it can be killed and started again), set-up and sign-in over HTTP, a probe for which
// routes the program serves, and a dump of every table read straight from the encrypted store.
#pragma once

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/context.h"
#include "storage/sql.h"
#include "storage/store.h"
#include "storage/vault.h"
#include "support/service_process.h"
#include "support/test_support.h"

namespace tovana::reliability {

using testing::HttpAnswer;
using testing::ServiceProcess;
using testing::TempDir;
using Headers = std::vector<std::pair<std::string, std::string>>;

inline constexpr const char* kEmail = "ada@example.org";
inline constexpr const char* kPassword = "correct horse battery";

inline std::string setupBody() {
  return nlohmann::ordered_json{{"idempotency_key", "reliability-1"},
                                {"organization", "County Board"},
                                {"workspace_name", "General"},
                                {"scope_type", "municipality"},
                                {"scope_name", "Riverton"},
                                {"division_key", ""},
                                {"admin_name", "Ada Admin"},
                                {"admin_email", kEmail},
                                {"admin_password", kPassword},
                                {"telemetry", "disabled"}}
      .dump();
}

inline std::string unlockBody() { return nlohmann::json{{"email", kEmail}, {"password", kPassword}}.dump(); }

// The program on `dir`'s data directory; a new Service on the same TempDir sees the same data.
class Service {
 public:
  explicit Service(const TempDir& dir, ServiceProcess::Env extra = {}) {
    auto env = ServiceProcess::defaultEnv(dir);
    for (auto& [k, v] : extra) env[k] = v;
    process_ = std::make_unique<ServiceProcess>(env);
    auto a = process_->waitReady();
    if (a) addr_ = *a;
  }
  bool ready() const { return !addr_.empty(); }
  const std::string& addr() const { return addr_; }
  ServiceProcess& process() { return *process_; }
  HttpAnswer call(const std::string& method, const std::string& target, const std::string& body = {},
                  Headers headers = {}) {
    return testing::httpAuthed(addr_, method, target, body, std::move(headers));
  }
  // The orderly stop (SIGTERM) and the exit status (nullopt when it did not end in time).
  std::optional<int> stop() {
    process_->terminate();
    return process_->waitExit();
  }
  void kill() {
    process_->kill();
    (void)process_->waitExit();
  }

 private:
  std::unique_ptr<ServiceProcess> process_;
  std::string addr_;
};

// True when the program serves the route: the HTTP layer's own 404 for an unknown path is plain
// text, every route's answer is JSON or a workbook. Routes still missing are left out of the tests.
inline bool serves(Service& s, const std::string& method, const std::string& target) {
  auto a = s.call(method, target, "{");
  return a.status != 0 && !(a.status == 404 && a.header("Content-Type").find("json") == std::string::npos);
}

// Every table's rows as text, read with the administrator's password while no program runs.
inline std::map<std::string, std::string> dumpTables(const std::string& dataDir) {
  std::map<std::string, std::string> out;
  auto vault = storage::OpenVault(dataDir);
  EXPECT_TRUE(vault.ok()) << vault.error().text();
  if (!vault.ok()) return out;
  auto unlocked = (*vault)->Unlock(Context::background(), kEmail, kPassword);
  EXPECT_TRUE(unlocked.ok()) << unlocked.error().text();
  if (!unlocked.ok()) return out;
  auto store = (*vault)->RequireStore();
  EXPECT_TRUE((*store)->IntegrityCheck(Context::background()).ok());
  auto st = (*store)->withConn(Context::background(), [&](storage::Conn& c) -> Status {
    std::vector<std::pair<std::string, std::string>> tables;
    {
      // A table without rowids is ordered by its key, its first column.
      TOVANA_ASSIGN(storage::Stmt q, c.prepare("SELECT name, sql LIKE '%WITHOUT ROWID' FROM sqlite_master "
                                               "WHERE type = 'table' ORDER BY name"));
      for (;;) {
        TOVANA_ASSIGN(bool row, q.step());
        if (!row) break;
        tables.emplace_back(q.text(0), q.int64(1) == 1 ? "1" : "rowid");
      }
    }
    for (const auto& [t, order] : tables) {
      TOVANA_ASSIGN(storage::Stmt q, c.prepare("SELECT * FROM \"" + t + "\" ORDER BY " + order));
      std::string rows;
      for (;;) {
        TOVANA_ASSIGN(bool row, q.step());
        if (!row) break;
        for (int i = 0; i < q.columnCount(); i++) rows += (q.isNull(i) ? std::string("NULL") : q.text(i)) + "\x1f";
        rows += "\n";
      }
      out[t] = rows;
    }
    return {};
  });
  EXPECT_TRUE(st.ok()) << st.error().text();
  (void)(*vault)->Close();
  return out;
}

}  // namespace tovana::reliability
