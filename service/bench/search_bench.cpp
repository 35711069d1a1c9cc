// Searches of a city register: 100,000 and then 500,000 voters with every column filled (surnames
// of a long-tailed spread, the commonest about 2 %, 600 streets, 120 polling areas), an active
// election with 40 % of the voters marked, in the encrypted store. The voters are written
// directly in transactions of 2,000 (an import of the same rows spends its time reading the
// workbook, not here). Prints p50 and p95 in milliseconds per kind of search, through the voter
// list, the election desk (the list with the election), the reports and the audit filter, and how
// many searches failed, and the first search after the workspace is opened again. Run it pinned
// to two cores: taskset -c 2,3 search_bench [sizes...]; `search_bench first [sizes...]` times only
// the first search after an open, five times at each size.
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "common/ids.h"
#include "common/secure_bytes.h"
#include "domain/audit.h"
#include "domain/elections.h"
#include "domain/queries.h"
#include "domain/reports.h"
#include "domain/voters.h"
#include "storage/store.h"
#include "support/test_support.h"

#include "bench_setup.h"

namespace {

using namespace tovana;
using namespace tovana::domain;
using storage::Conn;
using storage::Store;

using bench::die;
using bench::must;

// Thirty first syllables; every generated surname is one of these joined to one entry of kSyllB,
// so the register holds at most 30 × 30 = 900 distinct surnames.
const char* const kSyllA[] = {"Smi", "Jo",  "Wil", "Brow", "Tay", "And", "Tho", "Mar", "Gar", "Rob",
                              "Cla", "Lew", "Lee", "Wal",  "Hal", "All", "You", "Her", "Kin", "Wri",
                              "Oke", "Mba", "Nwa", "Ade",  "Osu", "Kwa", "Eze", "Obi", "Ogu", "Iro"};
// Thirty second syllables, indexed by the high part of the surname index at the insert; the empty
// entry gives surnames of one syllable.
const char* const kSyllB[] = {"th", "nes", "liams", "n",   "lor", "erson", "mas", "tin", "cia", "inson",
                              "rk", "is",  "",      "ker", "l",   "en",    "ng",  "dez", "g",   "ght",
                              "ke", "ndu", "chi",   "bo",  "la",  "ye",    "mi",  "for", "si",  "wu"};
const char* const kFirst[] = {"Ann",  "Robert", "Maria", "John",   "Grace", "Peter", "Lucia", "Samuel",
                              "Ruth", "Kofi",   "Amara", "Joseph", "Leah",  "Daniel", "Esther", "Marcus",
                              "Nia",  "Paul",   "Zara",  "Ivan",   "Ada",   "Chidi", "Femi",  "Ngozi"};
// Exactly 30 names: the insert takes street % 30 for the name and street / 30 for the kind, so
// with street below 600 the kind index stays below 20 and each of the 600 streets is one distinct
// name and kind pair.
const char* const kStreetName[] = {"Main",    "Church", "Smithfield", "Harbour", "Hill",    "Market", "Station",
                                   "Park",    "Bay",    "Mill",       "Cedar",   "Palm",    "Ocean",  "River",
                                   "Lagoon",  "Garden", "Forest",     "Bridge",  "Castle",  "Valley", "Spring",
                                   "Meadow",  "Queen",  "King",       "Prince",  "Victoria", "Albert", "George",
                                   "Unity",   "Freedom"};
// Exactly 20 kinds, the street / 30 half of the 600 streets; changing the count here or in
// kStreetName needs the 600 and the 30 in grow and searches changed with it.
const char* const kStreetKind[] = {"Road", "Street", "Lane", "Avenue", "Close", "Way", "Drive", "Crescent", "Row",
                                   "Court", "Place", "Hill", "Walk", "Rise", "Grove", "Gardens", "Terrace", "Mews",
                                   "Square", "Park"};

// State shared by setUp, grow, searches and firstSearch: firstSearch replaces store on each
// reopen, ids holds every voter ID in write order, and the fixed seed of rng makes the same
// register on every run.
struct Register {
  storage::StorePtr store;
  // The local context passed to every domain call, whose profile and administrator IDs are also
  // written into the inserted voter, audit and mark rows.
  storage::LocalContext lc{"profile-local", "admin-1"};
  std::string election;
  std::vector<std::string> ids;
  std::mt19937 rng{7};
  // Voters written so far across every call of grow; it is also the next voter's registration
  // number, so numbers run from K0000000 without gaps.
  int written = 0;
};

// Returns an index in [0, n); with n = 900 and u = 0.5, u*u*n = 225, which the caller splits into
// kSyllA[225 % 30] and kSyllB[225 / 30], and small indices come up far more often than large ones.
size_t skewed(std::mt19937& rng, size_t n) {
  // Squared uniform: the first of n values about 2/sqrt(n) of the time, a long tail after it.
  const double u = std::uniform_real_distribution<double>(0, 1)(rng);
  // u is below 1, so the product stays below n; the min keeps the result at most n - 1 all the
  // same.
  return std::min(n - 1, static_cast<size_t>(u * u * static_cast<double>(n)));
}

// Must run before grow: the election it creates and activates is the one every mark row and desk
// search refers to.
void setUp(const Context& ctx, Register& r) {
  const std::string at = formatTimestamp(r.store->now());
  must(r.store->withConn(ctx, [&](Conn& c) { return bench::insertSetUpRows(c, at); }), "set-up rows");
  Election e = must(CreateElection(ctx, *r.store, r.lc, "General", "2026-05-04"), "election");
  must(SetElectionStatus(ctx, *r.store, r.lc, e.ID, "active"), "activate");
  r.election = e.ID;
}

// Adds voters up to `total`, 40 % of the new ones marked.
void grow(const Context& ctx, Register& r, int total) {
  // Draws from the register's own generator, so the columns depend on the order of every earlier
  // draw, including those inside skewed.
  auto pick = [&](size_t n) { return static_cast<size_t>(r.rng() % n); };
  const int kBatch = 2000;
  const size_t firstNew = r.ids.size();
  // grow only adds: called with 100,000 and then 500,000 it writes 400,000 more the second time,
  // and with a total at or below written it writes nothing and marks nothing.
  for (; r.written < total;) {
    must(r.store->transaction(ctx, [&](Conn& tx) -> Status {
           // Both counters advance together, and the second bound ends the last transaction early;
           // 100,000 voters take 50 transactions of 2,000.
           for (int k = 0; k < kBatch && r.written < total; k++, r.written++) {
             const int i = r.written;
             VoterInput in;
             // Zero-padded to seven digits, as the search benchmark rebuilds it, so a random
             // number below written always names an existing voter (voter 42 is K0000042).
             in.Regnum = fmt::format("K{:07d}", i);
             in.RegDate = fmt::format("20{:02d}-{:02d}-{:02d}", 10 + pick(15), 1 + pick(12), 1 + pick(28));
             const size_t surname = skewed(r.rng, std::size(kSyllA) * std::size(kSyllB));
             // Splits one index into two syllables: index 0 gives "Smi" + "th", index 31 gives
             // "Jo" + "nes".
             in.LastName = std::string(kSyllA[surname % std::size(kSyllA)]) + kSyllB[surname / std::size(kSyllA)];
             in.FirstName = kFirst[pick(std::size(kFirst))];
             in.MiddleName = kFirst[pick(std::size(kFirst))];
             in.OtherName = pick(4) == 0 ? kFirst[pick(std::size(kFirst))] : "";
             const size_t street = pick(600);
             in.Street = fmt::format("{} {}", kStreetName[street % 30], kStreetKind[street / 30]);
             in.DistrictStreet = in.Street;
             in.HouseNo = std::to_string(1 + pick(300));
             in.PA = fmt::format("Area {:03d}", 1 + pick(120));
             in.Division = fmt::format("Division {}", 1 + pick(8));
             in.Zone = fmt::format("Zone {}", 1 + pick(12));
             in.Gender = pick(2) ? "F" : "M";
             in.VotePreference = std::vector<const char*>{"Yes", "No", "Undecided", ""}[pick(4)];
             in.BirthDate = fmt::format("{}-{:02d}-{:02d}", 1940 + pick(66), 1 + pick(12), 1 + pick(28));
             in.Age = static_cast<int64_t>(18 + pick(80));
             in.DocumentType = "National ID";
             in.Occupation = std::vector<const char*>{"Teacher", "Trader", "Farmer", "Nurse", "Driver"}[pick(5)];
             in.Workplace = fmt::format("{} Works", kStreetName[pick(30)]);
             in.Telephone = fmt::format("+233 20 {:03d} {:04d}", pick(1000), pick(10000));
             in.StreetCaptain = kFirst[pick(std::size(kFirst))];
             // A failing step returns its error from the lambda, which ends this batch's
             // transaction with that status for must to report.
             TOVANA_ASSIGN(std::string id, newID());
             Instant now = r.store->now();
             TOVANA_TRY(insertVoter(tx, id, r.lc.profileID, in, now));
             // Each voter also gets an audit row, so the audit filter searches over as many rows
             // as there are voters.
             TOVANA_TRY(insertAudit(ctx, tx, r.lc.profileID, r.lc.adminID, "voter.created", "voter", id,
                                    kSourceImport, {"all"}, "Voter record created", now));
             // The ID is kept only after both inserts succeeded; searches and firstSearch pick
             // voters from this list.
             r.ids.push_back(id);
           }
           return {};
         }),
         "voters");
  }
  // Only the voters added by this call are shuffled and marked, so voters marked by an earlier
  // call keep their marks and the register stays at about 40 % marked overall.
  std::vector<std::string> fresh(r.ids.begin() + static_cast<long>(firstNew), r.ids.end());
  std::shuffle(fresh.begin(), fresh.end(), r.rng);
  // For 400,000 new voters this is 160,000 marks, written in 80 transactions of 2,000.
  const size_t marked = fresh.size() * 4 / 10;
  for (size_t start = 0; start < marked; start += kBatch) {
    must(r.store->transaction(ctx, [&](Conn& tx) -> Status {
           for (size_t i = start; i < std::min(marked, start + kBatch); i++) {
             TOVANA_TRY(tx.run("INSERT INTO election_voter_status(election_id, voter_id, marked_at, marked_by, source) "
                               "VALUES(?, ?, ?, ?, 'desktop')",
                               r.election, fresh[i], r.store->nowText(), r.lc.adminID));
           }
           return {};
         }),
         "marks");
  }
  // Runs after all voters and marks are written and before any search is timed.
  must(r.store->Checkpoint(ctx), "checkpoint");
}

struct Figures {
  std::vector<double> ms;
  int failed = 0;
};

// Takes a copy so sorting leaves the caller's order alone; picks the nearest rank, so with 20 runs
// p50 reads index round(9.5) = 10 and p95 reads index round(18.05) = 18, the second largest.
double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5))];
}

// Runs call once per run and times each; failed calls stay in the percentiles, so a fast failure
// can pull them down.
template <typename F>
void measure(const char* name, int runs, F&& call) {
  Figures f;
  for (int i = 0; i < runs; i++) {
    const auto start = std::chrono::steady_clock::now();
    const bool ok = call(i);
    f.ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    if (!ok) f.failed++;
  }
  std::printf("  %-44s p50 %7.1f  p95 %7.1f ms  failed %d of %d\n", name, percentile(f.ms, 0.5),
              percentile(f.ms, 0.95), f.failed, runs);
  std::fflush(stdout);
}

// The fixed seed gives the same registration numbers on every run; only the registration number
// kind draws from rng, so the other kinds repeat exactly by run index.
void searches(const Context& ctx, Register& r, int runs) {
  std::mt19937 rng(11);
  const int n = r.written;
  // The modulo keeps the number below written, so each registration-number search has exactly one
  // existing voter to find.
  auto regnum = [&](int) { return fmt::format("K{:07d}", static_cast<int>(rng() % static_cast<unsigned>(n))); };
  auto surname = [&](int i) {
    // Run 1 asks for kSyllA[1] + kSyllB[7], "Jotin"; these pairs follow the run index, not the
    // skewed spread, so some are rare surnames.
    return std::string(kSyllA[i % std::size(kSyllA)]) + kSyllB[(i * 7) % std::size(kSyllB)];
  };
  auto twoLetters = [&](int i) { return std::string(kSyllA[i % std::size(kSyllA)]).substr(0, 2); };
  auto oneLetter = [&](int i) { return std::string(1, "aeiostnrlm"[i % 10]); };
  // Every name and kind pair of the 30 × 20 exists in the register; run 1 asks for "Church
  // Avenue", written as street 1 + 3 × 30 = 91.
  auto street = [&](int i) { return fmt::format("{} {}", kStreetName[i % 30], kStreetKind[(i * 3) % 20]); };
  struct Kind {
    const char* name;
    std::function<std::string(int)> text;
  } kinds[] = {{"full registration number", regnum},
               {"surname", surname},
               {"two letters", twoLetters},
               {"one letter", oneLetter},
               {"street", street}};
  for (const auto& k : kinds) {
    // The inner lambda copies election, because list("") passes a temporary that is gone before
    // measure calls it.
    auto list = [&](const std::string& election) {
      return [&, election](int i) {
        VoterFilters f;
        f.Search = k.text(i);
        f.ElectionID = election;
        return ListVoters(ctx, *r.store, r.lc, f).ok();
      };
    };
    // The formatted name lives until the end of this full expression, which includes the whole
    // measure call, so the c_str pointer stays valid.
    measure(fmt::format("voters list, {}", k.name).c_str(), runs, list(""));
    measure(fmt::format("desk (with the election), {}", k.name).c_str(), runs, list(r.election));
    // The desk search again, with VoteStatus "unmarked" added to the same search text and
    // election.
    measure(fmt::format("desk, unmarked only, {}", k.name).c_str(), runs, [&](int i) {
      VoterFilters f;
      f.Search = k.text(i);
      f.ElectionID = r.election;
      f.VoteStatus = "unmarked";
      return ListVoters(ctx, *r.store, r.lc, f).ok();
    });
    // The report by zone with the search text and no election.
    measure(fmt::format("report by zone, {}", k.name).c_str(), runs, [&](int i) {
      VoterFilters f;
      f.Search = k.text(i);
      return Report(ctx, *r.store, r.lc, "zone", f).ok();
    });
  }
  // An empty filter: the baseline list with no search text and no election.
  measure("voters list, no search text", runs, [&](int) { return ListVoters(ctx, *r.store, r.lc, {}).ok(); });
  measure("audit filter by actor", runs, [&](int i) {
    // Alternates the actor text between odd and even runs.
    return ListAuditFiltered(ctx, *r.store, r.lc, "", i % 2 ? "head" : "Clerk", "", "", "", 1, 25).ok();
  });
}

// The first search after the workspace is opened again (as after an unlock), which reads the
// whole copy, with a desk reading one voter after another beside it: the search's time and the
// desk's longest wait.
void firstSearch(const Context& ctx, Register& r, const std::string& path, const SecureBytes& key) {
  // Closing first makes the reopen start with a new connection and none of the pages read by
  // earlier searches.
  must(r.store->Close(), "close");
  r.store = must(storage::openEncryptedStore(ctx, path, key), "reopen");
  // Atomic because the desk thread reads it while this thread sets it.
  std::atomic<bool> done{false};
  // Only the desk thread writes longest and reads; this thread reads them after join, which orders
  // the two.
  double longest = 0;
  int reads = 0;
  std::thread desk([&] {
    for (size_t i = 0; !done; i++) {
      const auto start = std::chrono::steady_clock::now();
      // Steps through the IDs with a fixed stride, wrapping modulo the count, so successive reads
      // land on scattered voters.
      must(GetVoter(ctx, *r.store, r.lc, r.ids[(i * 7919) % r.ids.size()]), "desk read");
      longest = std::max(longest, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
      reads++;
      // The 5 ms pause spaces the reads out, so the count shows how many the desk got through
      // during the search.
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  const auto start = std::chrono::steady_clock::now();
  VoterFilters f;
  // A two-letter search, the same kind as the "two letters" rows of searches.
  f.Search = "ma";
  must(ListVoters(ctx, *r.store, r.lc, f), "first search");
  const double took = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  // Set only after the search is timed; join then waits for the desk's current read to finish
  // before its figures are printed.
  done = true;
  desk.join();
  std::printf("  first search after the open: %.0f ms; %d desk reads beside it, the longest %.1f ms\n", took, reads,
              longest);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<int> sizes;
  // "first": only the first search after an open, five times at each size.
  const bool firstOnly = argc > 1 && std::string(argv[1]) == "first";
  // std::atoi turns text that is not a number into 0.
  for (int i = firstOnly ? 2 : 1; i < argc; i++) sizes.push_back(std::atoi(argv[i]));
  // The default sizes when none are given.
  if (sizes.empty()) sizes = {100000, 500000};
  const Context ctx = Context::background();
  tovana::testing::TempDir dir;
  // A fresh random key each run; firstSearch reopens with this same key.
  SecureBytes key(storage::kDatabaseKeySize);
  must(randomBytes(key.data(), key.size()), "key");
  Register r;
  r.store = must(storage::openEncryptedStore(ctx, dir.file("workspace.db"), key), "open encrypted");
  // Runs once: every size grows the same register and shares the one election.
  setUp(ctx, r);
  // Sizes should rise; a size at or below the voters already written adds none and measures the
  // same register again.
  for (int size : sizes) {
    const auto start = std::chrono::steady_clock::now();
    grow(ctx, r, size);
    std::printf("%d voters (written in %.1f s)\n", size,
                std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    // Twenty runs per kind, so p95 is the second-slowest run.
    if (!firstOnly) searches(ctx, r, 20);
    // Each firstSearch closes and reopens the store, so five rounds give five first searches, each
    // after its own open.
    for (int k = 0; k < (firstOnly ? 5 : 1); k++) firstSearch(ctx, r, dir.file("workspace.db"), key);
  }
  // Closes whichever store the last reopen left in r.store.
  must(r.store->Close(), "close");
  return 0;
}
