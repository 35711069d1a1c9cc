// A whole election day, compressed: the real service program on a register of 500,000 voters (made
// once through the import route, in parts of 100,000, and kept in TOVANA_DAY_WORKSPACE for later
// runs), pinned to its cores, with 8 desks searching a number, marking and correcting at full speed,
// a clerk paging the list and a report, two clients paging the audit trail, a whole-register export
// every `export` seconds and a backup every `backup` seconds. Prints the service's resident memory
// each minute (lowest and highest), every backup's length with the longest desk wait beside it,
// then the memory once the workspace is locked, the peak, and the targets beside them.
// Usage: day_bench [voters] [minutes] [service cores] [client cores] [export s] [backup s]
// [desk pause ms] [day] (defaults 500000 12 6,7 8,9 60 120 0). With "day" the run also has an
// overwrite import of 50,000 rows at 40 % of its length and three locks, each unlocked again after
// 10 s, at a quarter, half and three quarters of it. TOVANA_BENCH_SERVICE_BINARY runs another
// build's program; TOVANA_DAY_ENV="NAME=value ..." adds to its environment.
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "bench_setup.h"
#include "service_bench.h"
#include "common/log.h"
#include "domain/exports.h"
#include "support/service_process.h"
#include "support/test_support.h"

using namespace tovana;
using Clock = std::chrono::steady_clock;
using tovana::testing::HttpAnswer;
using tovana::testing::HttpConnection;
using tovana::testing::httpAuthed;

namespace {

using bench::importBody;
using bench::statusKb;
// Authentication sent with every desk request. The clerk, audit, export and backup threads go
// through longRequest, which sends the bootstrap token header instead.
const auto& kAuth = bench::kServiceAuth;


// Prints "what: why" to stderr and ends the whole process with status 1. The worker threads are
// neither stopped nor joined, so it is only fit for steps the run cannot go on without.
[[noreturn]] void fail(const std::string& what, const std::string& why) {
  std::fprintf(stderr, "%s: %s\n", what.c_str(), why.c_str());
  std::exit(1);
}

// Parses a comma-separated CPU list into a set: "6,7" sets CPUs 6 and 7. An element that is not a
// number, such as the empty one in "6,,7", makes std::stoi throw.
cpu_set_t cpuList(const std::string& list) {
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  std::stringstream in(list);
  std::string one;
  while (std::getline(in, one, ',')) CPU_SET(std::stoi(one), &cpus);
  return cpus;
}

// Every thread of the process onto `cpus` (threads it starts later inherit it).
void pin(pid_t pid, const cpu_set_t& cpus) {
  // Each entry under /proc/<pid>/task is named by a thread id. Errors from sched_setaffinity are
  // discarded, so a thread that ends between the listing and the call does not stop the run.
  for (const auto& e : std::filesystem::directory_iterator(fmt::format("/proc/{}/task", pid))) {
    (void)sched_setaffinity(std::stoi(e.path().filename().string()), sizeof cpus, &cpus);
  }
}

// Builds the HTTP/1.1 request by hand so it can carry the bootstrap token header and wait up to
// five minutes for the answer. Slow exports, backups and report pages are therefore not cut short.
// If sending fails it returns a default HttpAnswer.
HttpAnswer longRequest(HttpConnection& conn, const std::string& method, const std::string& target,
                       const std::string& body = {}) {
  std::string head = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Tovana-Bootstrap: " +
                     tovana::testing::kTestToken + "\r\n";
  // Only requests with a body get Content-Type and Content-Length; the GETs send neither.
  if (!body.empty()) head += fmt::format("Content-Type: application/json\r\nContent-Length: {}\r\n", body.size());
  if (!conn.sendRaw(head + "\r\n" + body)) return {};
  return conn.readAnswer(false, std::chrono::minutes(5));
}

// Starts from the default environment for the temporary directory and points the service's data
// directory at dataDir. TOVANA_DAY_ENV is read as whitespace-separated tokens, each split at its
// first '='. For example, "A=1 B=x=y" sets A to "1" and B to "x=y", and a token without '=' is
// ignored. These entries override the defaults.
tovana::testing::ServiceProcess::Env serviceEnv(const tovana::testing::TempDir& dir, const std::string& dataDir) {
  auto env = tovana::testing::ServiceProcess::defaultEnv(dir);
  env["TOVANA_DESKTOP_DATA_DIR"] = dataDir;
  if (const char* extra = std::getenv("TOVANA_DAY_ENV")) {
    std::stringstream in(extra);
    std::string kv;
    while (in >> kv) {
      const size_t eq = kv.find('=');
      if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
  }
  return env;
}

// The register, made through the service's own set-up and import routes.
void makeWorkspace(const std::string& dataDir, int voters) {
  // This short-lived service gets its own temporary directory; only the register it builds lands
  // in dataDir.
  tovana::testing::TempDir dir;
  tovana::testing::ServiceProcess service(serviceEnv(dir, dataDir));
  auto addr = service.waitReady();
  // An empty address from waitReady means the service never became ready; its stderr explains why.
  if (!addr) fail("start service", service.stderrText());
  auto setup = httpAuthed(*addr, "POST", "/v1/desktop/setup",
                          nlohmann::json{{"idempotency_key", "day"}, {"organization", "City Board"},
                                         {"workspace_name", "City"}, {"scope_type", "municipality"},
                                         {"scope_name", "City"}, {"division_key", ""}, {"admin_name", "Ada"},
                                         {"admin_email", bench::kEmail}, {"admin_password", bench::kPassword},
                                         {"telemetry", "disabled"}}
                              .dump());
  // Dividing by 100 accepts any 2xx answer.
  if (setup.status / 100 != 2) fail("setup", setup.body);
  // The register is imported in parts. For 250,000 voters the parts are 0–99,999, 100,000–199,999
  // and 200,000–249,999, with std::min clipping the last one.
  constexpr int kPart = 100000;
  for (int from = 0; from < voters; from += kPart) {
    std::vector<domain::Voter> part;
    // Indices continue across parts, so each voter in the register comes from a distinct index.
    for (int i = from; i < std::min(voters, from + kPart); i++) part.push_back(bench::syntheticVoter(i));
    auto book = domain::VoterWorkbook(part);
    if (!book.ok()) fail("workbook", book.error().text());
    auto started = httpAuthed(*addr, "POST", "/v1/desktop/imports", importBody(*book),
                              bench::importHeaders());
    if (started.status / 100 != 2) fail("import", started.body);
    // The job id from the start answer is polled every 200 ms until the job reports completed_at.
    // Any non-200 answer aborts the run.
    const std::string job = nlohmann::json::parse(started.body)["id"];
    for (;;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      auto got = httpAuthed(*addr, "GET", "/v1/desktop/imports/" + job);
      if (got.status != 200) fail("import state", got.body);
      if (nlohmann::json::parse(got.body).contains("completed_at")) break;
    }
    std::printf("register: %d voters imported\n", std::min(voters, from + kPart));
  }
  // The election is created and set active so that a later run finds it as the first listed
  // election.
  auto created = httpAuthed(*addr, "POST", "/v1/desktop/elections", R"({"name":"General","election_date":"2026-11-03"})");
  if (created.status / 100 != 2) fail("election", created.body);
  const std::string electionID = nlohmann::json::parse(created.body)["id"];
  auto active = httpAuthed(*addr, "PUT", "/v1/desktop/elections/" + electionID + "/status", R"({"status":"active"})");
  if (active.status != 200) fail("activate", active.body);
  // The service is stopped and awaited so the workspace on disk is complete before it is copied or
  // kept.
  service.terminate();
  if (!service.waitExit(std::chrono::minutes(1))) fail("stop service", service.stderrText());
}

// One resident-memory reading, taken every 500 ms by the sampler thread.
struct Sample {
  double at;  // seconds since the mix began
  long rssKb;
};

}  // namespace

int main(int argc, char** argv) {
  // std::atoi gives 0 for a non-numeric argument.
  const int voters = argc > 1 ? std::atoi(argv[1]) : 500000;
  const int minutes = argc > 2 ? std::atoi(argv[2]) : 12;
  const std::string serviceCores = argc > 3 ? argv[3] : "6,7";
  const std::string clientCores = argc > 4 ? argv[4] : "8,9";
  const int exportEvery = argc > 5 ? std::atoi(argv[5]) : 60;
  const int backupEvery = argc > 6 ? std::atoi(argv[6]) : 120;
  const int deskPauseMs = argc > 7 ? std::atoi(argv[7]) : 0;
  // The whole-day events run only when the eighth argument is exactly "day", so all seven earlier
  // arguments must then be given.
  const bool wholeDay = argc > 8 && std::string(argv[8]) == "day";
  setLogEnabled(false);
  // Line buffering makes each minute's line appear at once even when stdout is piped.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const cpu_set_t clients = cpuList(clientCores);
  // Pid 0 means the calling thread. Threads it creates afterwards inherit the mask, so every
  // client thread below runs on the client cores.
  sched_setaffinity(0, sizeof clients, &clients);

  // The register is made once and kept; every run works on a fresh copy.
  const char* kept = std::getenv("TOVANA_DAY_WORKSPACE");
  tovana::testing::TempDir dir;
  const std::string pristine = kept ? std::string(kept) : dir.file("pristine");
  // A directory that already holds tovana-vault.json is reused as it is. The register is then
  // whatever size it was built with, though `voters` still bounds the desks' search numbers.
  if (!std::filesystem::exists(pristine + "/tovana-vault.json")) {
    makeWorkspace(pristine, voters);
  }
  const std::string dataDir = dir.file("data");
  // Each run works on a copy, so its marks, imports and locks leave the kept register unchanged.
  std::filesystem::copy(pristine, dataDir, std::filesystem::copy_options::recursive);
  struct stat st{};
  // The result of stat is not checked; st is zero-initialised, so a missing file reads as 0 MiB.
  stat((dataDir + "/tovana-workspace.db").c_str(), &st);
  const double dbMiB = static_cast<double>(st.st_size) / 1048576.0;

  tovana::testing::ServiceProcess service(serviceEnv(dir, dataDir));
  auto addr = service.waitReady();
  if (!addr) fail("start service", service.stderrText());
  const pid_t pid = static_cast<pid_t>(service.pid());
  pin(pid, cpuList(serviceCores));
  const nlohmann::json signIn = {{"email", bench::kEmail}, {"password", bench::kPassword}};
  // The credentials from set-up unlock the workspace, which the desk routes need.
  auto unlocked = httpAuthed(*addr, "POST", "/v1/desktop/unlock", signIn.dump());
  if (unlocked.status != 200) fail("unlock", unlocked.body);
  auto elections = httpAuthed(*addr, "GET", "/v1/desktop/elections");
  if (elections.status != 200) fail("elections", elections.body);
  const nlohmann::json listed = nlohmann::json::parse(elections.body);
  // The election list is accepted either as a bare array or as an object with an "items" array.
  const nlohmann::json& items = listed.is_array() ? listed : listed["items"];
  if (items.empty()) fail("elections", "none");
  const std::string electionID = items[0]["id"];
  std::printf("service pid %d on cores %s, clients on %s; %d voters, database %.0f MiB; %d minutes, export every "
              "%d s, backup every %d s\n",
              pid, serviceCores.c_str(), clientCores.c_str(), voters, dbMiB, minutes, exportEvery, backupEvery);

  std::atomic<bool> stop{false};
  const auto began = Clock::now();
  auto since = [&](Clock::time_point t) { return std::chrono::duration<double>(t - began).count(); };

  // Guards samples, deskWaits, backups and exportRuns, which several threads append to. The
  // counters below are atomics and need no lock.
  std::mutex mu;
  std::vector<Sample> samples;
  struct Wait {
    double start, end;
  };
  std::vector<Wait> deskWaits;  // every desk request (start, end in seconds)
  std::vector<Wait> backups, exportRuns;
  std::atomic<long> marks{0}, searches{0}, deskFailures{0}, exports{0}, exportFailures{0}, backupFailures{0};
  std::atomic<long> lockedAnswers{0};
  // An answer a desk may get: 423 while the workspace is locked, never anything else but success.
  auto deskAnswer = [&](int status, std::initializer_list<int> fine) {
    // A 423 answer is counted apart and is not a failure. Any status missing from `fine`, such as
    // a 500 when only 200 is fine, raises deskFailures.
    if (status == 423) {
      lockedAnswers++;
      return false;
    }
    for (int f : fine) {
      if (status == f) return true;
    }
    deskFailures++;
    return false;
  };

  std::vector<std::thread> threads;
  // Taking a reading every 500 ms gives about 120 samples per minute for the per-minute low and
  // high.
  threads.emplace_back([&] {  // the sampler
    while (!stop) {
      const long kb = statusKb(pid, "VmRSS:");
      {
        std::lock_guard<std::mutex> l(mu);
        samples.push_back({since(Clock::now()), kb});
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
  });
  // Eight desks, each on its own connection and each recording its own request times.
  for (int d = 0; d < 8; d++) {
    threads.emplace_back([&, d] {
      HttpConnection conn(*addr);
      std::vector<Wait> mine;
      for (int i = 0; !stop; i++) {
        if (deskPauseMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(deskPauseMs));
        // Each desk cycles through 50 numbers, 997 apart, starting at d × 60,000. Desk 2 at i = 53
        // gets (120,000 + 3 × 997) % 500,000 = 122,991 and searches "RN0122991". With 100,000
        // voters the start wraps, for example to 20,000.
        const int voter = (d * 60000 + (i % 50) * 997) % voters;
        const std::string number = fmt::format("RN{:07}", voter);
        auto t0 = Clock::now();
        HttpAnswer found = conn.request(
            "GET", "/v1/desktop/voters?page=1&page_size=10&election_id=" + electionID + "&q=" + number, kAuth);
        // The wait is recorded even when the request fails, so failed and locked answers count in
        // the desk timings.
        mine.push_back({since(t0), since(Clock::now())});
        searches++;
        if (!deskAnswer(found.status, {200})) continue;
        const nlohmann::json page = nlohmann::json::parse(found.body);
        if (page["items"].empty()) continue;
        const std::string id = page["items"][0]["id"];
        const std::string target = "/v1/desktop/elections/" + electionID + "/voters/" + id + "/mark";
        t0 = Clock::now();
        HttpAnswer marked = conn.request("POST", target, kAuth);
        mine.push_back({since(t0), since(Clock::now())});
        // A voter still marked, for example after an earlier correction did not succeed, is
        // answered 400 with "already". The desk skips it without counting a failure or correcting
        // it.
        if (marked.status == 400 && marked.body.find("already") != std::string::npos) continue;
        if (!deskAnswer(marked.status, {200})) continue;
        marks++;
        t0 = Clock::now();
        // Deleting the mark, with a reason, puts the voter back to unmarked, so the same 50
        // numbers can be marked again on the next cycle.
        HttpAnswer corrected = conn.request("DELETE", target, kAuth, R"({"reason":"desk error"})");
        mine.push_back({since(t0), since(Clock::now())});
        deskAnswer(corrected.status, {200});
      }
      // Waits are merged once, when the desk stops, so the shared mutex is not taken on every
      // request. deskWaits is complete only after the threads are joined.
      std::lock_guard<std::mutex> l(mu);
      deskWaits.insert(deskWaits.end(), mine.begin(), mine.end());
    });
  }
  // The clerk pages through list pages 2…400 and then 1 again (1 + page % 400), and asks for the
  // zone report every fifth page. Answers are ignored; it only adds load.
  threads.emplace_back([&] {  // the clerk
    HttpConnection conn(*addr);
    for (int page = 1; !stop; page++) {
      (void)longRequest(conn, "GET", fmt::format("/v1/desktop/voters?page={}&page_size=25", 1 + page % 400));
      if (page % 5 == 0) (void)longRequest(conn, "GET", "/v1/desktop/reports/summary?type=zone");
      std::this_thread::sleep_for(std::chrono::seconds(1));
    }
  });
  // The two audit readers start one page apart and step by 2, so they read different pages: reader
  // 0 reads 2, 4, …; reader 1 reads 3, 5, ….
  for (int c = 0; c < 2; c++) {
    threads.emplace_back([&, c] {
      HttpConnection conn(*addr);
      for (int page = 1 + c; !stop; page += 2) {
        (void)longRequest(conn, "GET", fmt::format("/v1/desktop/audit?page={}", 1 + page % 200));
        std::this_thread::sleep_for(std::chrono::seconds(1));
      }
    });
  }
  // Runs what(n) at began + offset + n × seconds, checking `stop` every 100 ms while it waits. A
  // call that outlasts its period makes the next one due at once. For example, with exports every
  // 60 s and offset 30 they start at 30, 90 and 150 s. `what` is captured by copy because the
  // reference parameter does not outlive this call.
  auto every = [&](int seconds, int offset, const std::function<void(int)>& what) {
    return std::thread([&, seconds, offset, what] {
      for (int n = 0;; n++) {
        const auto due = began + std::chrono::seconds(offset + n * seconds);
        while (!stop && Clock::now() < due) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (stop) return;
        what(n);
      }
    });
  };
  // Each export opens a fresh connection. It is counted whether or not it succeeds, and its start
  // and end are kept to classify the desk waits beside it.
  threads.push_back(every(exportEvery, exportEvery / 2, [&](int) {
    HttpConnection conn(*addr);
    const auto t0 = Clock::now();
    HttpAnswer got = longRequest(conn, "GET", "/v1/desktop/voters/export.xlsx");
    exports++;
    if (got.status != 200) exportFailures++;
    std::lock_guard<std::mutex> l(mu);
    exportRuns.push_back({since(t0), since(Clock::now())});
  }));
  if (wholeDay) {
    const int length = minutes * 60;
    // The period is the whole run and later calls return, so this runs once. With 12 minutes (720
    // s) the import starts at 288 s and the locks start at 180, 360 and 540 s.
    threads.push_back(every(length, length * 2 / 5, [&](int n) {
      if (n > 0) return;
      std::vector<domain::Voter> part;
      // Rewrites indices 0–49,999 with a changed occupation, imported in overwrite mode over the
      // existing register.
      for (int i = 0; i < 50000; i++) {
        domain::Voter v = bench::syntheticVoter(i);
        v.Occupation = "Clerk";
        part.push_back(v);
      }
      auto book = domain::VoterWorkbook(part);
      // If the workbook cannot be built, the import is skipped without a message.
      if (!book.ok()) return;
      const auto t0 = Clock::now();
      auto started = httpAuthed(*addr, "POST", "/v1/desktop/imports", importBody(*book, "overwrite"), bench::importHeaders());
      if (started.status / 100 != 2) {
        std::printf("  import refused: %d %s\n", started.status, started.body.c_str());
        return;
      }
      const std::string job = nlohmann::json::parse(started.body)["id"];
      for (;;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        auto got = httpAuthed(*addr, "GET", "/v1/desktop/imports/" + job);
        // The import may overlap one of the locks; a locked answer just means poll again.
        if (got.status == 423) continue;
        // Stops on completion or on any non-200 answer, printing the start time, the duration and
        // at most 160 characters of the answer.
        if (got.status != 200 || nlohmann::json::parse(got.body).contains("completed_at")) {
          std::printf("  import of 50,000 (overwrite) at %.0f s: %.1f s, %s\n", since(t0),
                      std::chrono::duration<double>(Clock::now() - t0).count(), got.body.substr(0, 160).c_str());
          return;
        }
      }
    }));
    for (int k = 1; k <= 3; k++) {
      threads.push_back(every(length, length * k / 4, [&, k](int n) {
        if (n > 0) return;
        // The lock's answer is only printed, not checked. The same sign-in unlocks the workspace
        // 10 s later, and the printed time subtracts those 10 s to show when the lock began.
        auto locked = httpAuthed(*addr, "POST", "/v1/desktop/lock");
        std::this_thread::sleep_for(std::chrono::seconds(10));
        auto again = httpAuthed(*addr, "POST", "/v1/desktop/unlock", signIn.dump());
        std::printf("  lock %d at %.0f s: %d, unlock %d\n", k, since(Clock::now()) - 10, locked.status, again.status);
      }));
    }
  }
  // With the default of 120 s, backups start at 105, 225, 345 s and so on. Each one goes to its
  // own destination, and success is a 201 answer.
  threads.push_back(every(backupEvery, backupEvery - 15, [&](int n) {
    const std::string dest = dir.file(fmt::format("day-{}", n));
    HttpConnection conn(*addr);
    const auto t0 = Clock::now();
    HttpAnswer got = longRequest(conn, "POST", "/v1/desktop/backups", nlohmann::json{{"destination", dest}}.dump());
    // The end is taken before the file is removed, so removal time is not counted in the backup's
    // length.
    const auto t1 = Clock::now();
    if (got.status != 201) {
      backupFailures++;
      std::printf("  backup %d failed: %d %s\n", n, got.status, got.body.c_str());
    }
    // The written backup is deleted at once so repeated backups do not fill the temporary
    // directory.
    std::filesystem::remove(dest + ".tovana-backup");
    std::lock_guard<std::mutex> l(mu);
    backups.push_back({since(t0), since(t1)});
  }));

  for (int m = 1; m <= minutes; m++) {
    // Sleeps to each whole minute, then takes the low and high of the samples in [m−1, m) minutes.
    // A minute with no samples leaves both at −1.
    std::this_thread::sleep_until(began + std::chrono::minutes(m));
    std::lock_guard<std::mutex> l(mu);
    long lo = -1, hi = -1;
    for (const Sample& s : samples) {
      if (s.at < (m - 1) * 60.0 || s.at >= m * 60.0) continue;
      lo = lo < 0 ? s.rssKb : std::min(lo, s.rssKb);
      hi = std::max(hi, s.rssKb);
    }
    std::printf("minute %2d: resident %4.0f-%4.0f MiB; %ld marks, %ld searches, %ld desk failures, %ld answered "
                "locked, %ld exports, %zu backups so far\n",
                m, lo / 1024.0, hi / 1024.0, marks.load(), searches.load(), deskFailures.load(), lockedAnswers.load(),
                exports.load(), backups.size());
  }
  // Every loop checks `stop`, so after this all threads end and can be joined. An export or backup
  // already in flight is waited for.
  stop = true;
  for (auto& t : threads) t.join();
  // The peak resident size is read after the mix ends, before the final lock.
  const long peakKb = statusKb(pid, "VmHWM:");

  // Lowest sample in a minute's window, or −1 if the window has no samples.
  auto lowestOfMinute = [&](int m) {
    long lo = -1;
    for (const Sample& s : samples) {
      if (s.at >= (m - 1) * 60.0 && s.at < m * 60.0) lo = lo < 0 ? s.rssKb : std::min(lo, s.rssKb);
    }
    return lo;
  };
  double longestAll = 0;
  for (const Wait& w : deskWaits) longestAll = std::max(longestAll, w.end - w.start);
  for (const Wait& b : backups) {
    double longest = 0;
    for (const Wait& w : deskWaits) {
      // Two intervals overlap when each starts before the other ends. A desk wait from 104.9 to
      // 105.3 s overlaps a backup from 105 to 112 s.
      if (w.end > b.start && w.start < b.end) longest = std::max(longest, w.end - w.start);
    }
    std::printf("backup at %5.0f s: %.1f s, longest desk wait beside it %.0f ms\n", b.start, b.end - b.start,
                longest * 1000);
  }
  auto overlaps = [](const Wait& w, const std::vector<Wait>& runs) {
    for (const Wait& r : runs) {
      if (w.end > r.start && w.start < r.end) return true;
    }
    return false;
  };
  double besideBackupsOnly = 0, besideExports = 0, besideNeither = 0;
  for (const Wait& w : deskWaits) {
    const bool b = overlaps(w, backups), e = overlaps(w, exportRuns);
    // A wait beside an export is counted there even if a backup also overlapped it. Only waits
    // beside a backup and no export go to besideBackupsOnly.
    double& slot = e ? besideExports : (b ? besideBackupsOnly : besideNeither);
    slot = std::max(slot, w.end - w.start);
  }
  std::printf("desk requests: %zu, longest %.0f ms (beside a backup alone %.0f, beside an export %.0f, beside "
              "neither %.0f); %ld failed, %ld answered locked; exports %ld (%ld failed), backups %zu (%ld failed)\n",
              deskWaits.size(), longestAll * 1000, besideBackupsOnly * 1000, besideExports * 1000,
              besideNeither * 1000, deskFailures.load(), lockedAnswers.load(), exports.load(), exportFailures.load(),
              backups.size(), backupFailures.load());

  // Unlike the locks during the day, this one must succeed, because the locked memory figure
  // depends on it.
  auto locked = httpAuthed(*addr, "POST", "/v1/desktop/lock");
  if (locked.status / 100 != 2) fail("lock", locked.body);
  std::this_thread::sleep_for(std::chrono::seconds(10));
  const long lockedKb = statusKb(pid, "VmRSS:");
  // std::min keeps shorter runs within their own minutes. With 3 minutes both values come from
  // minute 3 and the difference is 0.
  const long m5 = lowestOfMinute(std::min(5, minutes)), m10 = lowestOfMinute(std::min(10, minutes));
  std::printf("locked (10 s after): %.0f MiB resident (target under 200)\n", lockedKb / 1024.0);
  std::printf("lowest of minute 5: %.0f MiB, of minute 10: %.0f MiB, difference %.0f MiB (target within 60)\n",
              m5 / 1024.0, m10 / 1024.0, (m10 - m5) / 1024.0);
  // The target scales with the database copy's size: a 400 MiB database gives 1.5 × 400 + 200 =
  // 800 MiB.
  std::printf("peak: %.0f MiB (target under 1.5 x %.0f + 200 = %.0f MiB)\n", peakKb / 1024.0, dbMiB,
              1.5 * dbMiB + 200);
  service.terminate();
  (void)service.waitExit(std::chrono::minutes(1));
  return 0;
}
