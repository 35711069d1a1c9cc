// Marking under load over HTTP: a workspace of 100,000 voters is filled directly through the
// store, then the real service program is started on it and 8 clients, each on its own kept-alive
// connection, mark disjoint voters of the active election for 10 seconds. Prints marks per second
// and the median and 99th-percentile latency, and checks that no mark failed and that the final
// turnout counts every mark.
// Usage: mark_load_bench [voters] [clients] [seconds]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/ids.h"
#include "domain/elections.h"
#include "domain/voters.h"
#include "storage/local_context.h"
#include "storage/vault.h"
#include "support/service_process.h"
#include "support/test_support.h"

using namespace tovana;
using Clock = std::chrono::steady_clock;

namespace {

const char* kPassword = "correct horse battery";
const char* kEmail = "ada@example.org";

int fail(const char* what, const std::string& why) {
  std::fprintf(stderr, "%s: %s\n", what, why.c_str());
  return 1;
}

struct Workspace {
  std::vector<std::string> voterIDs;
  std::string electionID;
};

// Set-up, the voters in batches, and one active election, all without the HTTP layer.
Result<Workspace> fill(const std::string& dataDir, int voters) {
  const Context ctx = Context::background();
  TOVANA_ASSIGN(storage::VaultPtr vault, storage::OpenVault(dataDir));
  storage::SetupRequest req;
  req.idempotencyKey = "bench";
  req.organization = "County Board";
  req.workspaceName = "North";
  req.scopeType = "division";
  req.scopeName = "North";
  req.adminName = "Ada";
  req.adminEmail = kEmail;
  req.adminPassword = kPassword;
  req.telemetry = "disabled";
  TOVANA_TRY(vault->Setup(ctx, req));
  TOVANA_ASSIGN(storage::StorePtr store, vault->RequireStore());
  TOVANA_ASSIGN(storage::LocalContext lc, storage::loadLocalContext(ctx, *store));

  Workspace ws;
  const Instant now = store->now();
  constexpr int kBatch = 5000;
  for (int start = 0; start < voters; start += kBatch) {
    TOVANA_TRY(store->transaction(ctx, [&](storage::Conn& tx) -> Status {
      for (int i = start; i < std::min(voters, start + kBatch); i++) {
        domain::VoterInput in;
        in.Regnum = "R-" + std::to_string(i);
        in.FirstName = "First" + std::to_string(i % 997);
        in.LastName = "Last" + std::to_string(i);
        in.PA = "PA-" + std::to_string(i % 40);
        in.Zone = "Zone-" + std::to_string(i % 7);
        TOVANA_ASSIGN(domain::VoterInput clean, domain::cleanVoterInput(in));
        TOVANA_ASSIGN(std::string id, newID());
        TOVANA_TRY(domain::insertVoter(tx, id, lc.profileID, clean, now));
        ws.voterIDs.push_back(std::move(id));
      }
      return Status();
    }));
  }
  TOVANA_ASSIGN(domain::Election e, domain::CreateElection(ctx, *store, lc, "General", "2026-11-03"));
  TOVANA_TRY(domain::SetElectionStatus(ctx, *store, lc, e.ID, "active"));
  ws.electionID = e.ID;
  TOVANA_TRY(vault->Close());
  return ws;
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

}  // namespace

int main(int argc, char** argv) {
  const int voters = argc > 1 ? std::atoi(argv[1]) : 100000;
  const int clients = argc > 2 ? std::atoi(argv[2]) : 8;
  const int seconds = argc > 3 ? std::atoi(argv[3]) : 10;

  tovana::testing::TempDir dir;
  auto t0 = Clock::now();
  auto ws = fill(dir.file("data"), voters);
  if (!ws.ok()) return fail("fill workspace", ws.error().text());
  std::printf("filled %d voters in %.1f s\n", voters, ms(Clock::now() - t0) / 1000);

  tovana::testing::ServiceProcess service(tovana::testing::ServiceProcess::defaultEnv(dir));
  auto addr = service.waitReady();
  if (!addr) return fail("start service", service.stderrText());
  auto unlocked = tovana::testing::httpAuthed(*addr, "POST", "/v1/desktop/unlock",
                                              nlohmann::json{{"email", kEmail}, {"password", kPassword}}.dump());
  if (unlocked.status != 200) return fail("unlock", unlocked.body);

  const std::vector<std::pair<std::string, std::string>> auth = {{"X-Tovana-Bootstrap", tovana::testing::kTestToken}};
  const std::string base = "/v1/desktop/elections/" + ws->electionID + "/voters/";
  const size_t share = ws->voterIDs.size() / static_cast<size_t>(clients);
  std::vector<std::vector<double>> latencies(static_cast<size_t>(clients));
  std::atomic<int> failures{0};
  std::atomic<bool> exhausted{false};
  std::vector<std::thread> threads;
  const auto deadline = Clock::now() + std::chrono::seconds(seconds);
  const auto started = Clock::now();
  for (int c = 0; c < clients; c++) {
    threads.emplace_back([&, c] {
      tovana::testing::HttpConnection conn(*addr);
      // Each client marks only its own slice of the register.
      size_t next = static_cast<size_t>(c) * share;
      const size_t end = next + share;
      while (Clock::now() < deadline) {
        if (next == end) {
          exhausted = true;
          break;
        }
        auto t = Clock::now();
        auto a = conn.request("POST", base + ws->voterIDs[next++] + "/mark", auth);
        latencies[static_cast<size_t>(c)].push_back(ms(Clock::now() - t));
        if (a.status != 200) {
          if (failures++ == 0) std::fprintf(stderr, "mark failed: %d %s\n", a.status, a.body.c_str());
          if (a.status == 0) break;  // the connection is gone
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  const double elapsed = ms(Clock::now() - started) / 1000;

  std::vector<double> all;
  for (const auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
  std::sort(all.begin(), all.end());
  const size_t marks = all.size();
  if (marks == 0) return fail("load", "no mark was made");

  auto turnout = tovana::testing::httpAuthed(*addr, "GET", "/v1/desktop/elections/" + ws->electionID + "/turnout");
  if (turnout.status != 200) return fail("turnout", turnout.body);
  const int64_t voted = nlohmann::json::parse(turnout.body)["voted"];

  std::printf("clients %d, %.1f s: %zu marks, %.0f marks/s\n", clients, elapsed, marks, marks / elapsed);
  std::printf("latency median %.2f ms, p99 %.2f ms, max %.2f ms\n", all[marks / 2],
              all[std::min(marks - 1, marks * 99 / 100)], all.back());
  std::printf("failures %d, turnout voted %lld of %zu marks%s\n", failures.load(), static_cast<long long>(voted),
              marks, exhausted ? " (a client ran out of voters)" : "");
  if (failures != 0 || voted != static_cast<int64_t>(marks)) {
    std::fprintf(stderr, "FAIL: every mark must succeed and be counted\n");
    return 1;
  }
  return 0;
}
