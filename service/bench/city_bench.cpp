// A city's register end to end over HTTP: the real service program, pinned to the given cores
// (default "2,3"), gets a register of 500,000 voters (every column filled, surnames drawn so that
// the commonest holds 2.2 %, 600 streets, 120 polling areas) imported in parts of 100,000 rows, then
// is asked each kind of search through the voters page, the desk, the reports and the audit filter,
// the summary, a report and an export, and takes marks from 8 desks (4 a second each) while a
// search, a report or an export runs beside them. Prints times, the service's peak resident
// memory, p50/p95 per kind of search with the refused ones counted, and the marks' p50/p95/p99.
// Last, each of the service's cores is shared with a busy process and the searches are asked
// again, counting the refused ones.
// Usage: city_bench [voters] [cores] [desks|soak [seconds]]; "desks" makes the register, then has 8 desks mark and
// correct back to back beside nothing, an export of all, two clients paging the audit and an import
// of 100,000 more voters, and prints their waits; "soak [seconds]" makes it, then has 8 desks
// each take a voter every 2 s (three desk searches as the surname is typed, then the mark) for
// the given time (default 120 s), and prints how many of the voters that came were marked.
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <memory>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/log.h"
#include "domain/exports.h"
#include "support/service_process.h"
#include "bench_setup.h"
#include "service_bench.h"
#include "support/test_support.h"

using namespace tovana;
using Clock = std::chrono::steady_clock;
using tovana::testing::HttpAnswer;
using tovana::testing::HttpConnection;

namespace {

using bench::importBody;
using bench::importHeaders;
using bench::statusKb;
const auto& kAuth = bench::kServiceAuth;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

int fail(const char* what, const std::string& why) {
  std::fprintf(stderr, "%s: %s\n", what, why.c_str());
  return 1;
}

// The register's made-up names: syllables joined, so that short searches find realistic shares.
std::string nameOf(int k) {
  static const char* syl[] = {"ba", "ko", "mi", "na", "ra", "se", "tu", "le", "do", "fi", "ga", "ho", "ju", "ka", "lo", "me"};
  std::string s = syl[k % 16];
  s += syl[(k / 16) % 16];
  s += syl[(k / 256) % 16];
  if (k >= 4096) s += "n";
  s[0] = static_cast<char>(s[0] - 'a' + 'A');
  return s;
}

// Surname k is drawn with weight 1/(k+7) of 5,000: the commonest then holds 2.2 % of the register.
class Surnames {
 public:
  Surnames() {
    double sum = 0;
    for (int k = 0; k < 5000; k++) cdf_.push_back(sum += 1.0 / (k + 7));
    for (double& c : cdf_) c /= sum;
  }
  int draw(uint64_t& seed) const {
    seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
    double u = static_cast<double>(seed >> 11) / 9007199254740992.0;
    return static_cast<int>(std::lower_bound(cdf_.begin(), cdf_.end(), u) - cdf_.begin());
  }

 private:
  std::vector<double> cdf_;
};

std::string streetOf(int i) { return nameOf(1000 + i % 600) + (i % 3 == 0 ? " Road" : " Street"); }

// The usual made-up voter, with the city's names and streets.
domain::Voter voterOf(int i, const Surnames& surnames, uint64_t& seed) {
  domain::Voter v = bench::syntheticVoter(i);  // its 120 polling areas kept
  v.LastName = nameOf(surnames.draw(seed));
  v.FirstName = nameOf(surnames.draw(seed) % 700);
  v.MiddleName = nameOf(i % 300);
  v.OtherName = nameOf((i / 7) % 900);
  v.Street = streetOf(i / 5);
  v.StreetCaptain = nameOf(i % 50);
  return v;
}

// The service's peak resident size can be reset.
void resetPeak(pid_t pid) { std::ofstream(fmt::format("/proc/{}/clear_refs", pid)) << "5"; }

// Every thread of the process onto `cpus` (threads it starts later inherit it).
bool pin(pid_t pid, const cpu_set_t& cpus) {
  bool ok = true;
  for (const auto& e : std::filesystem::directory_iterator(fmt::format("/proc/{}/task", pid))) {
    // A thread that ended meanwhile needs no pinning.
    ok = (sched_setaffinity(std::stoi(e.path().filename().string()), sizeof cpus, &cpus) == 0 || errno == ESRCH) && ok;
  }
  return ok;
}

std::string escape(const std::string& s) {
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.') {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

// A GET on a kept connection that waits as long as an export of the whole register may take.
HttpAnswer longGet(HttpConnection& conn, const std::string& target) {
  if (!conn.sendRaw("GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Tovana-Bootstrap: " + tovana::testing::kTestToken +
                    "\r\n\r\n")) {
    return {};
  }
  return conn.readAnswer(false, std::chrono::minutes(5));
}

struct Percentiles {
  double p50 = 0, p95 = 0, p99 = 0, max = 0;
  size_t n = 0;
};
Percentiles percentiles(std::vector<double> v) {
  Percentiles p;
  if (v.empty()) return p;
  std::sort(v.begin(), v.end());
  auto at = [&](double q) { return v[std::min(v.size() - 1, static_cast<size_t>(q * static_cast<double>(v.size())))]; };
  p.p50 = at(0.5);
  p.p95 = at(0.95);
  p.p99 = at(0.99);
  p.max = v.back();
  p.n = v.size();
  return p;
}

struct Search {
  std::string kind, target;
};

// Each search `times` times on one connection: prints p50/p95 and counts the refused ones.
int askSearches(const std::string& addr, const std::vector<Search>& searches, int times, const char* label) {
  auto conn = std::make_unique<HttpConnection>(addr);
  int refusedAll = 0;
  std::printf("searches (%s):\n", label);
  for (const auto& s : searches) {
    std::vector<double> t;
    int refused = 0;
    for (int i = 0; i < times; i++) {
      auto t0 = Clock::now();
      HttpAnswer a = conn->request("GET", s.target, kAuth);
      t.push_back(ms(Clock::now() - t0));
      // Any answer but 200 is a search the clerk did not get.
      if (a.status != 200) {
        refused++;
        if (!conn->connected()) conn = std::make_unique<HttpConnection>(addr);
      }
    }
    Percentiles p = percentiles(t);
    std::printf("  %-34s p50 %7.1f ms  p95 %7.1f ms  refused %d of %d\n", s.kind.c_str(), p.p50, p.p95, refused,
                times);
    refusedAll += refused;
  }
  return refusedAll;
}

// 8 desks, each marking its own voters 4 times a second, while `beside` (when set) is asked again
// and again on a connection of its own; prints the marks' percentiles and the reads done.
void marksBeside(const std::string& addr, const std::string& electionID, const std::vector<std::string>& ids,
                 size_t& nextVoter, const std::string& beside, const char* label, int seconds) {
  constexpr int kDesks = 8;
  std::atomic<bool> stop{false};
  std::atomic<int> reads{0};
  std::vector<double> readMs;
  std::thread reader;
  if (!beside.empty()) {
    reader = std::thread([&] {
      HttpConnection conn(addr);
      while (!stop) {
        auto t0 = Clock::now();
        HttpAnswer a = longGet(conn, beside);
        if (a.status == 200) readMs.push_back(ms(Clock::now() - t0));
        reads++;
        if (a.status == 0) break;
      }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  const size_t perDesk = static_cast<size_t>(seconds) * 4;
  std::vector<std::vector<double>> lat(kDesks);
  std::atomic<int> failed{0};
  std::vector<std::thread> desks;
  const auto started = Clock::now();
  for (int d = 0; d < kDesks; d++) {
    desks.emplace_back([&, d, first = nextVoter + static_cast<size_t>(d) * perDesk] {
      HttpConnection conn(addr);
      for (size_t i = 0; i < perDesk && first + i < ids.size(); i++) {
        std::this_thread::sleep_until(started + std::chrono::milliseconds(250 * static_cast<int>(i) + 31 * d));
        auto t0 = Clock::now();
        HttpAnswer a = conn.request("POST", "/v1/desktop/elections/" + electionID + "/voters/" + ids[first + i] + "/mark",
                                    kAuth);
        lat[static_cast<size_t>(d)].push_back(ms(Clock::now() - t0));
        if (a.status != 200) failed++;
      }
    });
  }
  for (auto& t : desks) t.join();
  nextVoter += kDesks * perDesk;
  stop = true;
  if (reader.joinable()) reader.join();
  std::vector<double> all;
  for (auto& l : lat) all.insert(all.end(), l.begin(), l.end());
  Percentiles p = percentiles(all);
  Percentiles r = percentiles(readMs);
  std::printf("  marks beside %-10s %zu marks: p50 %6.1f ms  p95 %6.1f ms  p99 %6.1f ms  max %6.1f ms, %d failed; "
              "%d reads beside (p50 %.0f ms)\n",
              label, p.n, p.p50, p.p95, p.p99, p.max, failed.load(), reads.load(), r.p50);
}

// 8 desks, each marking one voter of its own and correcting the mark back to back, while `side`
// runs; prints the desks' waits (each mark and each correction) once it returns.
void desksBeside(const std::string& addr, const std::string& electionID, const std::vector<std::string>& ids,
                 const char* label, const std::function<void()>& side) {
  constexpr int kDesks = 8;
  std::atomic<bool> stop{false};
  std::vector<std::vector<double>> lat(kDesks);
  std::atomic<int> failed{0};
  std::vector<std::thread> desks;
  for (int d = 0; d < kDesks; d++) {
    desks.emplace_back([&, d] {
      HttpConnection conn(addr);
      const std::string target = "/v1/desktop/elections/" + electionID + "/voters/" + ids[static_cast<size_t>(d)] + "/mark";
      while (!stop) {
        for (bool marking : {true, false}) {
          auto t0 = Clock::now();
          HttpAnswer a = marking ? conn.request("POST", target, kAuth)
                                 : conn.request("DELETE", target, kAuth, R"({"reason":"desk error"})");
          lat[static_cast<size_t>(d)].push_back(ms(Clock::now() - t0));
          if (a.status != 200) failed++;
        }
      }
    });
  }
  const auto t0 = Clock::now();
  side();
  const double sideMs = ms(Clock::now() - t0);
  stop = true;
  for (auto& t : desks) t.join();
  std::vector<double> all;
  for (auto& l : lat) all.insert(all.end(), l.begin(), l.end());
  Percentiles p = percentiles(all);
  std::printf("  desks beside %-22s (%.1f s): %zu marks and corrections, p50 %6.1f ms  p99 %6.1f ms  max %6.1f ms, "
              "%d failed\n",
              label, sideMs / 1000, p.n, p.p50, p.p99, p.max, failed.load());
}

// 8 desks for `seconds`, a voter coming to each every 2 s: the desk types 2, 3 and 4 letters of
// the voter's surname (a desk search each), then marks the voter, and takes the next voter once
// done. Prints how many of the voters that came were marked, the desks' errors, and the times.
void soak(const std::string& addr, const std::string& electionID, const std::vector<std::pair<std::string, std::string>>& voters,
          int seconds) {
  constexpr int kDesks = 8;
  const auto started = Clock::now();
  const auto end = started + std::chrono::seconds(seconds);
  std::atomic<int> came{0}, marked{0}, errors{0};
  std::vector<std::vector<double>> searchMs(kDesks), markMs(kDesks);
  std::vector<std::thread> desks;
  for (int d = 0; d < kDesks; d++) {
    desks.emplace_back([&, d] {
      auto conn = std::make_unique<HttpConnection>(addr);
      for (size_t k = 0;; k++) {
        const auto comes = started + std::chrono::milliseconds(2000 * static_cast<int>(k) + 250 * d);
        if (comes >= end) break;
        came++;
        std::this_thread::sleep_until(comes);
        const size_t v = (static_cast<size_t>(d) + k * kDesks) % voters.size();
        const std::string& surname = voters[v].second;
        bool ok = true;
        for (size_t n = 2; n <= 4 && n <= surname.size(); n++) {
          auto t0 = Clock::now();
          HttpAnswer a = conn->request("GET", "/v1/desktop/voters?page=1&page_size=10&election_id=" + electionID +
                                                 "&q=" + escape(surname.substr(0, n)), kAuth);
          searchMs[static_cast<size_t>(d)].push_back(ms(Clock::now() - t0));
          ok = ok && a.status == 200;
        }
        auto t0 = Clock::now();
        HttpAnswer a = conn->request("POST", "/v1/desktop/elections/" + electionID + "/voters/" + voters[v].first + "/mark",
                                     kAuth);
        markMs[static_cast<size_t>(d)].push_back(ms(Clock::now() - t0));
        ok = ok && a.status == 200;
        if (!ok) errors++;
        if (a.status == 200 && Clock::now() <= end) marked++;
        if (!conn->connected()) conn = std::make_unique<HttpConnection>(addr);
      }
    });
  }
  for (auto& t : desks) t.join();
  std::vector<double> s, m;
  for (auto& l : searchMs) s.insert(s.end(), l.begin(), l.end());
  for (auto& l : markMs) m.insert(m.end(), l.begin(), l.end());
  Percentiles ps = percentiles(s), pm = percentiles(m);
  std::printf("soak, 8 desks for %d s, a voter every 2 s at each: %d came, %d marked in time (%.0f %%), %d desk errors; "
              "desk searches p50 %.1f p95 %.1f max %.1f ms, marks p50 %.1f p99 %.1f max %.1f ms\n",
              seconds, came.load(), marked.load(), 100.0 * marked.load() / std::max(1, came.load()), errors.load(),
              ps.p50, ps.p95, ps.max, pm.p50, pm.p99, pm.max);
}

pid_t busyLoop(int cpu) {
  pid_t pid = fork();
  if (pid == 0) {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    sched_setaffinity(0, sizeof one, &one);
    volatile uint64_t x = 0;
    for (;;) x = x + 1;
  }
  return pid;
}

}  // namespace

int main(int argc, char** argv) {
  const int voters = argc > 1 ? std::atoi(argv[1]) : 500000;
  const std::string coreList = argc > 2 ? argv[2] : "2,3";
  // "desks": only the register, then the desks beside an export, an import and audit paging.
  const bool desksOnly = argc > 3 && std::string(argv[3]) == "desks";
  const bool soakOnly = argc > 3 && std::string(argv[3]) == "soak";
  const int soakSeconds = soakOnly && argc > 4 ? std::atoi(argv[4]) : 120;
  setLogEnabled(false);
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // figures show as they come
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  std::vector<int> cores;
  for (size_t at = 0; at < coreList.size();) {
    size_t comma = coreList.find(',', at);
    cores.push_back(std::stoi(coreList.substr(at, comma - at)));
    CPU_SET(cores.back(), &cpus);
    at = comma == std::string::npos ? coreList.size() : comma + 1;
  }

  tovana::testing::TempDir dir;
  tovana::testing::ServiceProcess service(tovana::testing::ServiceProcess::defaultEnv(dir));
  auto addr = service.waitReady();
  if (!addr) return fail("start service", service.stderrText());
  const pid_t pid = service.pid();
  auto setup = tovana::testing::httpAuthed(
      *addr, "POST", "/v1/desktop/setup",
      nlohmann::json{{"idempotency_key", "city"}, {"organization", "City Board"}, {"workspace_name", "City"},
                     {"scope_type", "municipality"}, {"scope_name", "City"}, {"division_key", ""},
                     {"admin_name", "Ada"}, {"admin_email", bench::kEmail}, {"admin_password", bench::kPassword},
                     {"telemetry", "disabled"}}
          .dump());
  if (setup.status != 200 && setup.status != 201) return fail("setup", setup.body);
  if (!pin(pid, cpus)) return fail("pin", std::strerror(errno));
  std::printf("service pid %d on cores %s, %d voters\n", pid, coreList.c_str(), voters);

  // The import, in parts of 100,000 rows.
  const Surnames surnames;
  uint64_t seed = 0x243f6a8885a308d3ULL;
  constexpr int kPart = 100000;
  const auto importStarted = Clock::now();
  long importPeak = 0;
  for (int from = 0; from < voters; from += kPart) {
    std::vector<domain::Voter> part;
    for (int i = from; i < std::min(voters, from + kPart); i++) part.push_back(voterOf(i, surnames, seed));
    auto book = domain::VoterWorkbook(part);
    if (!book.ok()) return fail("workbook", book.error().text());
    const std::string body = importBody(*book);
    const long before = statusKb(pid, "VmRSS:");
    resetPeak(pid);
    const auto t0 = Clock::now();
    auto started = tovana::testing::httpAuthed(*addr, "POST", "/v1/desktop/imports", body,
                                               importHeaders());
    if (started.status / 100 != 2) return fail("import", started.body);
    const std::string job = nlohmann::json::parse(started.body)["id"];
    nlohmann::json state;
    for (;;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      auto got = tovana::testing::httpAuthed(*addr, "GET", "/v1/desktop/imports/" + job);
      if (got.status != 200) return fail("import state", got.body);
      state = nlohmann::json::parse(got.body);
      if (state.contains("completed_at")) break;
    }
    const long peak = statusKb(pid, "VmHWM:");
    importPeak = std::max(importPeak, peak);
    std::printf("import rows %d-%d: %.1f s, %s, %lld inserted; service peak %.0f MiB (%.0f MiB above the %.0f before)\n",
                from + 1, from + static_cast<int>(part.size()), ms(Clock::now() - t0) / 1000,
                state["status"].get<std::string>().c_str(), static_cast<long long>(state["inserted_rows"]),
                peak / 1024.0, (peak - before) / 1024.0, before / 1024.0);
  }
  std::printf("import in all: %.1f s, service peak %.0f MiB\n", ms(Clock::now() - importStarted) / 1000,
              importPeak / 1024.0);

  auto created = tovana::testing::httpAuthed(*addr, "POST", "/v1/desktop/elections",
                                             R"({"name":"General","election_date":"2026-11-03"})");
  if (created.status / 100 != 2) return fail("election", created.body);
  const std::string electionID = nlohmann::json::parse(created.body)["id"];
  auto active = tovana::testing::httpAuthed(*addr, "PUT", "/v1/desktop/elections/" + electionID + "/status",
                                            R"({"status":"active"})");
  if (active.status != 200) return fail("activate", active.body);

  auto timed = [&](const char* what, const std::string& target) {
    const long before = statusKb(pid, "VmRSS:");
    resetPeak(pid);
    const auto t0 = Clock::now();
    HttpConnection conn(*addr);
    HttpAnswer a = longGet(conn, target);
    std::printf("%-8s %.0f ms, status %d, %zu bytes; service peak %.0f MiB above the %.0f before\n", what,
                ms(Clock::now() - t0), a.status, a.body.size(), (statusKb(pid, "VmHWM:") - before) / 1024.0,
                before / 1024.0);
  };
  if (soakOnly) {
    std::vector<std::pair<std::string, std::string>> voters;
    for (int page : {1, 700, 1400, 2100, 2800, 3500, 4200}) {
      auto a = tovana::testing::httpAuthed(*addr, "GET", fmt::format("/v1/desktop/voters?page={}&page_size=100", page));
      if (a.status != 200) return fail("voters", a.body);
      const nlohmann::json listed = nlohmann::json::parse(a.body);
      for (const auto& v : listed["items"]) voters.emplace_back(v["id"], v["lastName"]);
    }
    if (voters.empty()) return fail("voters", "none listed");
    soak(*addr, electionID, voters, soakSeconds);
    return 0;
  }
  if (desksOnly) {
    std::vector<std::string> ids;
    auto a = tovana::testing::httpAuthed(*addr, "GET", "/v1/desktop/voters?page=1&page_size=8");
    if (a.status != 200) return fail("voter ids", a.body);
    const nlohmann::json first = nlohmann::json::parse(a.body);
    for (const auto& v : first["items"]) ids.push_back(v["id"]);
    // The desks' search copy and turnout are what a day at the desk has made them.
    (void)tovana::testing::httpAuthed(*addr, "GET", "/v1/desktop/voters?page=1&page_size=10&election_id=" +
                                                        electionID + "&q=ka");
    std::printf("8 desks, each marking and correcting back to back:\n");
    desksBeside(*addr, electionID, ids, "nothing", [] { std::this_thread::sleep_for(std::chrono::seconds(8)); });
    desksBeside(*addr, electionID, ids, "an export of all", [&] {
      HttpConnection conn(*addr);
      HttpAnswer got = longGet(conn, "/v1/desktop/voters/export.xlsx");
      if (got.status != 200) std::printf("  export failed: %d\n", got.status);
    });
    desksBeside(*addr, electionID, ids, "two clients paging audit", [&] {
      std::vector<std::thread> pagers;
      for (int c = 0; c < 2; c++) {
        pagers.emplace_back([&, c] {
          HttpConnection conn(*addr);
          for (int page = 1 + c; page <= 40; page += 2) (void)longGet(conn, fmt::format("/v1/desktop/audit?page={}", page));
        });
      }
      for (auto& t : pagers) t.join();
    });
    desksBeside(*addr, electionID, ids, "an import of 100,000", [&] {
      std::vector<domain::Voter> part;
      for (int i = voters; i < voters + kPart; i++) part.push_back(voterOf(i, surnames, seed));
      auto book = domain::VoterWorkbook(part);
      if (!book.ok()) return;
      const std::string body = importBody(*book);
      auto started = tovana::testing::httpAuthed(
          *addr, "POST", "/v1/desktop/imports", body,
          importHeaders());
      if (started.status / 100 != 2) return;
      const std::string job = nlohmann::json::parse(started.body)["id"];
      for (;;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        auto got = tovana::testing::httpAuthed(*addr, "GET", "/v1/desktop/imports/" + job);
        if (got.status != 200 || nlohmann::json::parse(got.body).contains("completed_at")) break;
      }
    });
    return 0;
  }
  timed("summary", "/v1/desktop/summary");
  timed("report", "/v1/desktop/reports/summary?type=zone");
  timed("export", "/v1/desktop/voters/export.xlsx");

  const std::string commonest = nameOf(0);
  const std::string oneNumber = fmt::format("RN{:07}", voters / 3);
  const std::string street = streetOf(123);
  const std::string q[][2] = {{"number", oneNumber}, {"surname", commonest}, {"two letters", "ka"},
                              {"street", street},    {"one letter", "a"}};
  std::vector<Search> searches;
  for (const auto& [kind, text] : q) {
    searches.push_back({"voters " + kind, "/v1/desktop/voters?page=1&page_size=25&q=" + escape(text)});
    searches.push_back({"desk " + kind, "/v1/desktop/voters?page=1&page_size=10&election_id=" + electionID +
                                            "&q=" + escape(text)});
  }
  searches.push_back({"reports surname", "/v1/desktop/reports/summary?type=zone&q=" + escape(commonest)});
  searches.push_back({"report rows surname", "/v1/desktop/reports/rows?type=zone&q=" + escape(commonest)});
  searches.push_back({"audit actor", "/v1/desktop/audit?actor=Ada"});
  const int idleRefused = askSearches(*addr, searches, 12, "cores idle");

  // The desks' voters: a few pages of the list.
  std::vector<std::string> ids;
  for (int page = 1; page <= 12; page++) {
    auto a = tovana::testing::httpAuthed(*addr, "GET", fmt::format("/v1/desktop/voters?page={}&page_size=100", page));
    if (a.status != 200) return fail("voter ids", a.body);
    const nlohmann::json listed = nlohmann::json::parse(a.body);
    for (const auto& v : listed["items"]) ids.push_back(v["id"]);
  }
  size_t nextVoter = 0;
  std::printf("marks from 8 desks (%zu voters to mark):\n", ids.size());
  marksBeside(*addr, electionID, ids, nextVoter, "", "nothing", 8);
  marksBeside(*addr, electionID, ids, nextVoter, "/v1/desktop/voters?page=1&page_size=25&q=ka", "a search", 8);
  marksBeside(*addr, electionID, ids, nextVoter, "/v1/desktop/reports/summary?type=zone", "a report", 8);
  marksBeside(*addr, electionID, ids, nextVoter, "/v1/desktop/voters/export.xlsx", "an export", 8);

  std::vector<pid_t> busy;
  for (int c : cores) busy.push_back(busyLoop(c));
  const int busyRefused = askSearches(*addr, searches, 6, "each core shared with a busy process");
  for (pid_t b : busy) {
    kill(b, SIGKILL);
    waitpid(b, nullptr, 0);
  }
  std::printf("refused searches: %d with the cores idle, %d with them busy\n", idleRefused, busyRefused);
  return 0;
}
