// Marking under load over HTTP: a workspace of 100,000 voters is filled directly through the
// store, then the real service program is started on it and 8 clients, each on its own kept-alive
// connection, mark disjoint voters of the active election for 10 seconds. Prints marks per second
// and the median and 99th-percentile latency, and checks that no mark failed and that the final
// turnout counts every mark.
// With "flood" the clients instead mark once a second, like clerks, while a local client without
// the token holds 300 slow request heads (one byte a second) and opens 5,000 idle connections a
// second (other numbers may follow "flood", and with "options" each idle connection first sends a
// tokenless OPTIONS request); it prints how many marks were answered of those sent and their
// latency.
// Usage: mark_load_bench [voters] [clients] [seconds] [flood [slow heads] [idle a second] [options]]
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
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
#include "bench_setup.h"
#include "support/test_support.h"

using namespace tovana;
using Clock = std::chrono::steady_clock;

namespace {

using bench::kEmail;
using bench::kPassword;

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
  const auto req = bench::setupRequest();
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

// A non-blocking connection to 127.0.0.1:port that is reset, not lingered, when closed, so
// that thousands a second do not exhaust the local ports; -1 when none could be opened.
int openRaw(uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  linger l{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 && errno != EINPROGRESS) {
    close(fd);
    return -1;
  }
  return fd;
}

struct FloodCounts {
  long idleOpened = 0;
  long slowHeadsOpened = 0;
  double seconds = 0;  // how long the flood ran
};

// The hostile local client: `slowHeads` connections that each sent the start of a request head
// and then send one more byte a second (reopened whenever the server closes one), and
// `idlePerSecond` new connections a second that send nothing (or one tokenless OPTIONS request)
// and are dropped after a second.
void flood(uint16_t port, int slowHeads, int idlePerSecond, bool options, const std::atomic<bool>& stop,
           FloodCounts& counts) {
  const std::string head = "POST /v1/desktop/unlock HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ";
  const std::string preflight =
      "OPTIONS /v1/desktop/voters HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: http://localhost:1420\r\n\r\n";
  struct Slow {
    int fd = -1;
    bool headSent = false;
  };
  std::vector<Slow> slow(static_cast<size_t>(slowHeads));
  struct Idle {
    Clock::time_point opened;
    int fd;
    bool sent;
  };
  std::deque<Idle> idle;
  const auto started = Clock::now();
  auto lastDrip = started;
  auto lastLook = started - std::chrono::seconds(1);
  long idleWanted = 0;
  while (!stop) {
    const auto now = Clock::now();
    idleWanted = static_cast<long>(ms(now - started) * idlePerSecond / 1000);
    while (counts.idleOpened < idleWanted) {
      int fd = openRaw(port);
      if (fd < 0) break;
      idle.push_back(Idle{now, fd, !options});
      counts.idleOpened++;
    }
    while (!idle.empty() && now - idle.front().opened > std::chrono::seconds(1)) {
      close(idle.front().fd);
      idle.pop_front();
    }
    for (auto& i : idle) {
      // Sent once the connection is up; a refused one is left to time out.
      if (!i.sent) {
        i.sent = send(i.fd, preflight.data(), preflight.size(), MSG_NOSIGNAL) >= 0 || (errno != EAGAIN && errno != ENOTCONN);
      }
    }
    // The slow heads are looked after every 100 ms: one poll finds those the server closed.
    if (now - lastLook >= std::chrono::milliseconds(100)) {
      lastLook = now;
      const bool drip = now - lastDrip >= std::chrono::seconds(1);
      if (drip) lastDrip = now;
      std::vector<pollfd> fds;
      for (const auto& s : slow) fds.push_back(pollfd{s.fd, POLLIN, 0});
      poll(fds.data(), fds.size(), 0);
      for (size_t i = 0; i < slow.size(); i++) {
        auto& s = slow[i];
        bool gone = s.fd < 0;
        if (!gone && fds[i].revents != 0) {
          char tmp[256];
          gone = (fds[i].revents & (POLLERR | POLLHUP)) || recv(s.fd, tmp, sizeof tmp, 0) <= 0;
        }
        if (!gone && !s.headSent) {
          ssize_t n = send(s.fd, head.data(), head.size(), MSG_NOSIGNAL);
          if (n == static_cast<ssize_t>(head.size())) {
            s.headSent = true;
          } else if (n >= 0 || (errno != EAGAIN && errno != ENOTCONN)) {
            gone = true;
          }
        } else if (!gone && drip) {
          gone = send(s.fd, "a", 1, MSG_NOSIGNAL) != 1 && errno != EAGAIN;
        }
        if (!gone) continue;
        if (s.fd >= 0) close(s.fd);
        s = Slow{openRaw(port), false};
        if (s.fd >= 0) counts.slowHeadsOpened++;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  for (auto& s : slow) {
    if (s.fd >= 0) close(s.fd);
  }
  for (auto& i : idle) close(i.fd);
  counts.seconds = ms(Clock::now() - started) / 1000;
}

// Clerks' pace under a flood: each desk marks once a second on its kept connection (opening a
// new one only after losing it) and counts the marks that got their answer.
int runFlood(const std::string& addr, const Workspace& ws, int clients, int seconds, int slowHeads,
             int idlePerSecond, bool options) {
  const uint16_t port = static_cast<uint16_t>(std::stoi(addr.substr(addr.rfind(':') + 1)));
  const std::vector<std::pair<std::string, std::string>> auth = {{"X-Tovana-Bootstrap", tovana::testing::kTestToken}};
  const std::string base = "/v1/desktop/elections/" + ws.electionID + "/voters/";
  std::vector<std::unique_ptr<tovana::testing::HttpConnection>> conns;
  for (int c = 0; c < clients; c++) {
    conns.push_back(std::make_unique<tovana::testing::HttpConnection>(addr));
    // Each desk has presented the token and read the turnout (which warms the register's pages)
    // before the flood starts, so the first marks measure the flood, not a cold cache.
    if (conns.back()->request("GET", "/v1/desktop/elections/" + ws.electionID + "/turnout", auth).status != 200) {
      return fail("desk", "turnout was not answered");
    }
  }
  std::atomic<bool> stop{false};
  FloodCounts counts;
  std::thread flooder([&] { flood(port, slowHeads, idlePerSecond, options, stop, counts); });
  std::this_thread::sleep_for(std::chrono::seconds(1));  // the flood is under way before the first mark

  std::vector<std::vector<double>> latencies(static_cast<size_t>(clients));
  std::atomic<int> sent{0};
  std::atomic<int> reconnects{0};
  std::vector<std::thread> desks;
  const auto started = Clock::now();
  for (int c = 0; c < clients; c++) {
    desks.emplace_back([&, c] {
      auto& conn = conns[static_cast<size_t>(c)];
      for (int i = 0; i < seconds; i++) {
        std::this_thread::sleep_until(started + std::chrono::seconds(i) + std::chrono::milliseconds(100 * c));
        if (!conn->connected()) {
          conn = std::make_unique<tovana::testing::HttpConnection>(addr);
          reconnects++;
        }
        const auto& voter = ws.voterIDs[static_cast<size_t>(c) * static_cast<size_t>(seconds) + static_cast<size_t>(i)];
        auto t = Clock::now();
        sent++;
        auto a = conn->request("POST", base + voter + "/mark", auth);
        if (a.status == 200) {
          latencies[static_cast<size_t>(c)].push_back(ms(Clock::now() - t));
        } else {
          conn = std::make_unique<tovana::testing::HttpConnection>(addr);
          reconnects++;
        }
      }
    });
  }
  for (auto& t : desks) t.join();
  stop = true;
  flooder.join();

  std::vector<double> all;
  for (const auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
  std::sort(all.begin(), all.end());
  const size_t answered = all.size();
  std::printf("flood: %ld idle connections opened (%.0f a second), %ld slow heads opened\n", counts.idleOpened,
              counts.idleOpened / counts.seconds, counts.slowHeadsOpened);
  std::printf("desks %d: %zu of %d marks answered, %d reconnects\n", clients, answered, sent.load(), reconnects.load());
  if (answered > 0) {
    std::printf("latency median %.2f ms, p99 %.2f ms, max %.2f ms\n", all[answered / 2],
                all[std::min(answered - 1, answered * 99 / 100)], all.back());
  }
  if (answered != static_cast<size_t>(sent.load())) {
    std::fprintf(stderr, "FAIL: every desk mark must be answered\n");
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const int voters = argc > 1 ? std::atoi(argv[1]) : 100000;
  const int clients = argc > 2 ? std::atoi(argv[2]) : 8;
  const int seconds = argc > 3 ? std::atoi(argv[3]) : 10;
  const bool flooded = argc > 4 && std::string(argv[4]) == "flood";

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
  if (flooded) {
    return runFlood(*addr, *ws, clients, seconds, argc > 5 ? std::atoi(argv[5]) : 300,
                    argc > 6 ? std::atoi(argv[6]) : 5000, argc > 7 && std::string(argv[7]) == "options");
  }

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
