// A workspace filled to its cap by imports of long texts stays the office's: every read route
// answers from what is stored, the desk finds its voters, the workspace locks and unlocks with the
// right password, and the import that no longer fit counts every row it was given.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "api_routes_fixture.h"
#include "domain/exports.h"
#include "storage/store.h"

namespace tovana::api {
namespace {

using tovana::testing::InProcessService;

// Voters whose five name and street fields are long texts of their own.
std::string longVoters(int batch, int count) {
  std::vector<domain::Voter> voters;
  for (int i = 0; i < count; i++) {
    domain::Voter v;
    const std::string tag = fmt::format("B{}V{}-", batch, i);
    v.Regnum = fmt::format("R{}-{}", batch, i);
    v.FirstName = tag + std::string(32000 - tag.size(), 'f');
    v.MiddleName = tag + std::string(32000 - tag.size(), 'm');
    v.LastName = fmt::format("Full{}-{}", batch, i);
    v.OtherName = tag + std::string(32000 - tag.size(), 'o');
    v.Street = tag + std::string(32000 - tag.size(), 's');
    v.PA = batch % 2 == 0 ? "North" : "South";
    v.Zone = "East";
    voters.push_back(v);
  }
  auto book = domain::VoterWorkbook(voters);
  EXPECT_TRUE(book.ok());
  return book.ok() ? *book : std::string();
}

struct CapForTest {
  explicit CapForTest(uint64_t bytes) { storage::Store::setMaxDatabaseBytesForTesting(bytes); }
  ~CapForTest() { storage::Store::setMaxDatabaseBytesForTesting(0); }
};

TEST(FullWorkspace, ReadsLockAndUnlockStillWork) {
  CapForTest cap(uint64_t{24} << 20);
  InProcessService svc;
  auto json = [&](const std::string& method, const std::string& target, const std::string& body = {}) {
    auto a = svc.call(method, target, body);
    EXPECT_EQ(a.status, 200) << method << " " << target << ": " << a.body;
    return a.status == 200 ? nlohmann::json::parse(a.body) : nlohmann::json();
  };
  auto created = svc.call("POST", "/v1/desktop/elections", R"({"name":"General","election_date":"2026-11-03"})");
  ASSERT_EQ(created.status, 201) << created.body;
  const std::string election = nlohmann::json::parse(created.body)["id"];
  ASSERT_EQ(svc.call("PUT", "/v1/desktop/elections/" + election + "/status", R"({"status":"active"})").status, 200);
  // The desk is in use while the register fills: searches keep their copy current.
  (void)json("GET", "/v1/desktop/voters?election_id=" + election + "&q=full");

  nlohmann::json last;
  bool full = false;
  for (int batch = 0; batch < 40 && !full; batch++) {
    const std::string body = testing::multipartBody({{"mode", std::nullopt, "master"},
                                                     {"strategy", std::nullopt, "overwrite"},
                                                     {"file", std::string("long.xlsx"), longVoters(batch, 20)}});
    auto started = svc.call("POST", "/v1/desktop/imports", body, testing::formHeaders());
    ASSERT_EQ(started.status, 202) << started.body;
    const std::string id = nlohmann::json::parse(started.body)["id"];
    for (int i = 0; i < 3000; i++) {
      last = json("GET", "/v1/desktop/imports/" + id);
      if (last["status"] != "validating" && last["status"] != "processing") break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    full = last["status"] != "completed";
    (void)json("GET", "/v1/desktop/voters?election_id=" + election + "&q=full");
  }
  ASSERT_TRUE(full) << "the workspace never filled: " << last.dump();
  SCOPED_TRACE(last.dump());
  // The job that no longer fit counts every row it was given.
  EXPECT_EQ(last["total_rows"], 20);
  EXPECT_EQ(last["processed_rows"].get<int64_t>(), last["total_rows"].get<int64_t>());
  EXPECT_EQ(last["inserted_rows"].get<int64_t>() + last["updated_rows"].get<int64_t>() +
                last["skipped_rows"].get<int64_t>() + last["failed_rows"].get<int64_t>(),
            last["total_rows"].get<int64_t>());
  EXPECT_GT(last["failed_rows"].get<int64_t>(), 0);

  auto everyRead = [&](const std::string& when) {
    SCOPED_TRACE(when);
    auto page = json("GET", "/v1/desktop/voters?q=full0-7");
    EXPECT_EQ(page["total"], 1);
    auto desk = json("GET", "/v1/desktop/voters?election_id=" + election + "&q=full1-3");
    EXPECT_EQ(desk["total"], 1);
    for (const std::string& target :
         {std::string("/v1/desktop/voters"), std::string("/v1/desktop/voters/options"),
          std::string("/v1/desktop/summary"), "/v1/desktop/elections/" + election + "/turnout",
          std::string("/v1/desktop/reports/summary?type=zone"),
          "/v1/desktop/reports/rows?type=turnout&election_id=" + election, std::string("/v1/desktop/audit"),
          std::string("/v1/desktop/imports"), std::string("/v1/desktop/elections")}) {
      (void)json("GET", target);
    }
    auto book = svc.call("GET", "/v1/desktop/voters/export.xlsx?q=full0-");
    EXPECT_EQ(book.status, 200) << book.body;
  };
  everyRead("full");
  // A write that does not fit fails alone, with the engine's own words.
  const std::string voter = json("GET", "/v1/desktop/voters?q=full0-2")["items"][0]["id"];
  auto mark = svc.call("POST", "/v1/desktop/elections/" + election + "/voters/" + voter + "/mark");
  EXPECT_TRUE(mark.status == 200 || mark.status == 400) << mark.body;

  ASSERT_EQ(svc.call("POST", "/v1/desktop/lock").status, 204);
  auto unlocked = svc.call("POST", "/v1/desktop/unlock",
                           nlohmann::json{{"email", testing::kAdminEmail}, {"password", testing::kAdminPassword}}.dump());
  ASSERT_EQ(unlocked.status, 200) << unlocked.body;
  everyRead("locked and unlocked");
}

}  // namespace
}  // namespace tovana::api
