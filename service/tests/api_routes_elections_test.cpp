// Election desk routes against the real program: the desk's flow, statuses, codes and exact
// error bodies.
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "api_routes_fixture.h"

namespace tovana::api {
namespace {

using testing::errorBody;
using testing::RoutesService;
using testing::voterBody;

// Elections are a workspace of their own so that the active election does not leak into others.
TEST(ElectionRoutes, DeskFlowAndFailures) {
  RoutesService svc;
  // A fresh workspace lists no elections, and the answer is an empty items array.
  EXPECT_EQ(svc.call("GET", "/v1/desktop/elections").body, "{\"items\":[]}\n");
  const std::string v1 = svc.createVoter(voterBody("R-1", "Ann", "Smith", "A"));
  const std::string v2 = svc.createVoter(voterBody("R-2", "Ben", "Jones", ""));

  // An empty name gets its own message, while an undeclared member such as "date" gets the same
  // code with the generic body message.
  auto noName = svc.call("POST", "/v1/desktop/elections", R"({"name":"","election_date":"2026-05-01"})");
  EXPECT_EQ(noName.status, 400);
  EXPECT_EQ(noName.body, errorBody("INVALID_ELECTION", "election name is required"));
  auto created = svc.call("POST", "/v1/desktop/elections", R"({"name":"General","election_date":"2026-05-01"})");
  ASSERT_EQ(created.status, 201) << created.body;
  auto election = nlohmann::json::parse(created.body);
  // A new election starts in draft.
  EXPECT_EQ(election["status"], "draft");
  const std::string eid = election["id"];
  const std::string base = "/v1/desktop/elections/" + eid;
  // v1's mark path, reused for marking, failures and the correction.
  const std::string markV1 = base + "/voters/" + v1 + "/mark";

  // One request with its expected status and exact body.
  struct Step {
    const char* name;
    std::string method;
    std::string target;
    std::string body;
    int status;
    std::string answer;  // exact body of a failure
  };
  // Each route keeps its own error code for a body refusal, a validation failure and an unknown
  // election alike. An unknown election answers 400, not 404.
  const std::vector<Step> failures = {
      {"bad date", "POST", "/v1/desktop/elections", R"({"name":"X","election_date":"05/01/2026"})", 400,
       errorBody("INVALID_ELECTION", "election date must use YYYY-MM-DD")},
      {"election body refused", "POST", "/v1/desktop/elections", R"({"name":"X","date":"2026-05-01"})", 400,
       errorBody("INVALID_ELECTION", "request body is invalid")},
      {"status", "PUT", base + "/status", R"({"status":"open"})", 400,
       errorBody("INVALID_ELECTION_STATUS", "election status must be draft, active, or closed")},
      {"status body refused", "PUT", base + "/status", R"({"status":1})", 400,
       errorBody("INVALID_ELECTION_STATUS", "request body is invalid")},
      {"status of an unknown election", "PUT", "/v1/desktop/elections/nope/status", R"({"status":"active"})", 400,
       errorBody("INVALID_ELECTION_STATUS", "election was not found")},
      {"turnout of an unknown election", "GET", "/v1/desktop/elections/nope/turnout", "", 400,
       errorBody("TURNOUT_UNAVAILABLE", "election was not found")},
      {"mark on a draft", "POST", markV1, "", 400, errorBody("MARK_FAILED", "election must be active")},
  };
  for (const auto& s : failures) {
    SCOPED_TRACE(s.name);
    auto a = svc.call(s.method, s.target, s.body);
    EXPECT_EQ(a.status, s.status);
    EXPECT_EQ(a.body, s.answer);
  }

  // Moving to active is what lets voters be marked.
  auto active = svc.call("PUT", base + "/status", R"({"status":"active"})");
  ASSERT_EQ(active.status, 200) << active.body;
  EXPECT_EQ(nlohmann::json::parse(active.body)["status"], "active");

  // The mark reads no body: one is ignored. Marking again changes nothing.
  auto marked = svc.call("POST", markV1, "ignored");
  ASSERT_EQ(marked.status, 200) << marked.body;
  // One of two voters marked gives voted 1, total 2 and percent 50.0.
  auto t = nlohmann::json::parse(marked.body);
  EXPECT_EQ(t["election_id"], eid);
  EXPECT_EQ(t["total"], 2);
  EXPECT_EQ(t["voted"], 1);
  EXPECT_EQ(t["percent"], 50.0);
  // Marking again returns the same body, and turnout reads the same, so a repeated mark counts
  // once.
  auto again = svc.call("POST", markV1);
  EXPECT_EQ(again.status, 200);
  EXPECT_EQ(again.body, marked.body);
  EXPECT_EQ(svc.call("GET", base + "/turnout").body, marked.body);

  // The correction needs a body with a reason, and "ab" is refused as too short. Unlike the mark,
  // a missing body is a body refusal. An unknown voter on the mark path answers MARK_FAILED.
  const std::vector<Step> corrections = {
      {"short reason", "DELETE", markV1, R"({"reason":"ab"})", 400,
       errorBody("CORRECTION_FAILED", "a correction reason is required")},
      {"no body", "DELETE", markV1, "", 400, errorBody("CORRECTION_FAILED", "request body is invalid")},
      {"voter not marked", "DELETE", base + "/voters/" + v2 + "/mark", R"({"reason":"wrong desk"})", 400,
       errorBody("CORRECTION_FAILED", "voter is not currently marked as voted")},
      {"unknown voter", "POST", base + "/voters/nobody/mark", "", 400, errorBody("MARK_FAILED", "voter was not found")},
  };
  for (const auto& s : corrections) {
    SCOPED_TRACE(s.name);
    auto a = svc.call(s.method, s.target, s.body);
    EXPECT_EQ(a.status, s.status);
    EXPECT_EQ(a.body, s.answer);
  }

  // A correction with a reason removes the mark, bringing voted back to 0.
  auto corrected = svc.call("DELETE", markV1, R"({"reason":"marked at the wrong desk"})");
  ASSERT_EQ(corrected.status, 200) << corrected.body;
  EXPECT_EQ(nlohmann::json::parse(corrected.body)["voted"], 0);

  auto list = svc.json("GET", "/v1/desktop/elections");
  ASSERT_EQ(list["items"].size(), 1u);
  EXPECT_EQ(list["items"][0]["status"], "active");
  // The summary reports this election as the active one.
  EXPECT_EQ(svc.json("GET", "/v1/desktop/summary")["active_election"]["id"], eid);

  ASSERT_EQ(svc.call("PUT", base + "/status", R"({"status":"closed"})").status, 200);
  // A closed election refuses marks with the same message as a draft.
  auto closed = svc.call("POST", markV1);
  EXPECT_EQ(closed.body, errorBody("MARK_FAILED", "election must be active"));
}


// A lock while 8 desks search and mark and an export runs: the requests already running finish
// with their true answers, the later ones are answered "locked", nobody sees an engine's sentence,
// and every mark answered 200 is in the workspace after the next sign-in (and no other).
TEST(ElectionRoutes, LockLetsRunningDeskRequestsFinishAndAnswersTheRestLocked) {
  RoutesService svc;
  // Each desk gets 40 voters with regnums such as "D3-07", so a desk's search finds only its own
  // voter.
  constexpr int kDesks = 8, kPerDesk = 40;
  std::vector<std::vector<std::string>> voters(kDesks);
  for (int d = 0; d < kDesks; d++) {
    for (int i = 0; i < kPerDesk; i++) {
      voters[d].push_back(svc.createVoter(voterBody(fmt::format("D{}-{:02}", d, i), "Ann", fmt::format("Desk{}", d))));
    }
  }
  auto created = svc.call("POST", "/v1/desktop/elections", R"({"name":"General","election_date":"2026-05-01"})");
  ASSERT_EQ(created.status, 201) << created.body;
  const std::string eid = nlohmann::json::parse(created.body)["id"];
  ASSERT_EQ(svc.call("PUT", "/v1/desktop/elections/" + eid + "/status", R"({"status":"active"})").status, 200);

  // mu guards statuses, wrong and answeredMarks, which every client thread writes. marked is
  // atomic so the main thread can poll it without the lock.
  std::mutex mu;
  std::map<int, int> statuses;  // every answer's status and how many
  std::vector<std::string> wrong;
  std::set<std::string> answeredMarks;
  std::atomic<int> marked{0};
  // Counts every status and records any answer outside the allowed set with its body, so a 500 or
  // an engine message becomes a failure.
  auto note = [&](int status, const std::string& what, const std::string& body, const std::set<int>& allowed) {
    std::lock_guard<std::mutex> l(mu);
    statuses[status]++;
    if (!allowed.count(status)) wrong.push_back(fmt::format("{} {}: {}", what, status, body));
  };
  std::vector<std::thread> clients;
  for (int d = 0; d < kDesks; d++) {
    // Each desk uses its own connection, searches and then marks its voters in order, and stops at
    // its first 423.
    clients.emplace_back([&, d] {
      testing::HttpConnection conn(svc.address());
      const std::vector<std::pair<std::string, std::string>> auth = {{"X-Tovana-Bootstrap", testing::kTestToken}};
      for (int i = 0; i < kPerDesk; i++) {
        auto found = conn.request("GET", fmt::format("/v1/desktop/voters?page_size=10&election_id={}&q=D{}-{:02}", eid, d, i), auth);
        note(found.status, "search", found.body, {200, 423});
        if (found.status == 423) return;
        auto mark = conn.request("POST", "/v1/desktop/elections/" + eid + "/voters/" + voters[d][i] + "/mark", auth);
        note(mark.status, "mark", mark.body, {200, 423});
        if (mark.status == 423) return;
        // Only marks answered 200 are recorded, and after unlock the workspace must hold exactly
        // these.
        if (mark.status == 200) {
          std::lock_guard<std::mutex> l(mu);
          answeredMarks.insert(voters[d][i]);
          marked++;
        }
      }
    });
  }
  // Repeats the export until an answer other than 200, so an export keeps running up to the lock.
  clients.emplace_back([&] {
    testing::HttpConnection conn(svc.address());
    const std::vector<std::pair<std::string, std::string>> auth = {{"X-Tovana-Bootstrap", testing::kTestToken}};
    for (;;) {
      auto book = conn.request("GET", "/v1/desktop/voters/export.xlsx", auth);
      // Keeps only the first 200 bytes of the body, since a successful workbook is large binary
      // data.
      note(book.status, "export", book.body.substr(0, 200), {200, 423});
      if (book.status != 200) return;
    }
  });
  // Waits for 24 marks (3 per desk) or until kEventWait passes, so the lock lands while the desks
  // are working.
  const auto deadline = std::chrono::steady_clock::now() + testing::kEventWait;
  while (marked < 3 * kDesks && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  auto locked = svc.call("POST", "/v1/desktop/lock");
  EXPECT_EQ(locked.status, 204) << locked.body;
  // Every thread ends, because each stops at a 423 or after its last voter.
  for (auto& t : clients) t.join();
  EXPECT_TRUE(wrong.empty()) << fmt::format("{}", fmt::join(wrong, "\n"));
  EXPECT_GT(statuses[423], 0) << "the lock came while the desks worked";

  // The marks are checked after signing in again, which shows they were kept through the lock.
  ASSERT_EQ(svc.unlock().status, 200);
  std::set<std::string> inWorkspace;
  // Four pages of 100 cover all 320 voters, so no marked voter is missed.
  for (int page = 1; page <= 4; page++) {
    auto got = svc.json("GET", fmt::format("/v1/desktop/voters?page_size=100&page={}&vote_status=marked&election_id={}", page, eid));
    for (const auto& v : got["items"]) inWorkspace.insert(v["id"].get<std::string>());
  }
  // The sets must be equal: every mark answered 200 was kept, and no mark appears without a 200
  // answer.
  EXPECT_EQ(inWorkspace, answeredMarks);
}

}  // namespace
}  // namespace tovana::api
