// The cost of the "xts" file layer: the same voter workload (batched inserts of 100,000 rows into
// the real schema, a full scan, indexed lookups) through the encrypting layer and through the
// engine's plain layer, on connections set up alike. Prints each phase and the ratio of totals.
//   store_bench [rows] [rounds]
#include <sqlite3.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "common/secure_bytes.h"
#include "storage/schema.h"
#include "storage/xts_vfs.h"
#include "support/test_support.h"

using namespace tovana;
using Clock = std::chrono::steady_clock;

namespace {

// Accepts the three codes a successful exec, step or open can return; anything else prints the
// handle's message, or the code's text when there is no handle, and ends the process.
void check(int rc, sqlite3* db, const char* what) {
  if (rc == SQLITE_OK || rc == SQLITE_DONE || rc == SQLITE_ROW) return;
  std::fprintf(stderr, "%s: %s\n", what, db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
  std::exit(1);
}

void exec(sqlite3* db, const std::string& sql) { check(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), db, sql.c_str()); }

// A null VFS name gives the engine's default layer; otherwise the file goes through the xts layer,
// which registerXtsVfs must have registered first.
sqlite3* openConnection(const std::string& path, bool encrypted) {
  sqlite3* db = nullptr;
  check(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
                        encrypted ? storage::kXtsVfsName : nullptr),
        db, "open");
  // The key is built from the same formula on every open, so the reopen before the reads can read
  // the file the inserts wrote.
  if (encrypted) {
    SecureBytes key(64);
    for (size_t i = 0; i < key.size(); i++) key[i] = static_cast<uint8_t>(i * 37 + 11);
    std::string hex = hexEncode(key.data(), key.size());
    char name[] = "hexkey";
    char* args[3] = {nullptr, name, hex.data()};
    check(sqlite3_file_control(db, "main", SQLITE_FCNTL_PRAGMA, args), db, "hexkey");
    sqlite3_free(args[0]);
  }
  // The store's own connection settings.
  sqlite3_busy_timeout(db, 5000);
  // The same settings on both layers, so the layer is the only difference; cache_size -65536 asks
  // for 64 MiB of page cache, and synchronous FULL syncs on every commit.
  exec(db,
       "PRAGMA foreign_keys=ON; PRAGMA journal_mode=WAL; PRAGMA temp_store=MEMORY; PRAGMA secure_delete=ON;"
       "PRAGMA synchronous=FULL; PRAGMA cache_size=-65536; PRAGMA wal_autocheckpoint=16384");
  return db;
}

// Wall-clock seconds of each phase of one run; total() adds the three and chooses the best round
// in main.
struct Phases {
  double insert = 0, scan = 0, lookup = 0;
  double cpu = 0;  // processor time of all three: the layer's own cost, without waits on the disk
  double total() const { return insert + scan + lookup; }
};

double seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

// Processor time of every thread of the process, not wall time, so time spent waiting on the disk
// is left out.
double cpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// The inserts draw with rng() % 16, % 12 and % 8 against these three tables; a table resized here
// needs its modulus changed, in the lookups as well.
const char* kLast[] = {"Williams", "Brown", "Campbell", "Thompson", "Clarke", "Gordon", "Reid", "Morgan", "Lewis",
                       "Francis", "Henry", "Bailey", "Grant", "Stewart", "Walker", "Edwards"};
const char* kFirst[] = {"Andre", "Tamika", "Devon", "Shanice", "Marlon", "Kerry-Ann", "Omar", "Nadine", "Ricardo",
                        "Simone", "Kemar", "Latoya"};
const char* kStreet[] = {"Hope Road", "Constant Spring Road", "Molynes Road", "Red Hills Road", "Washington Boulevard",
                         "Mountain View Avenue", "Old Hope Road", "Maxfield Avenue"};

// Builds a new database at path, inserts rows voters in transactions of 1,000, reopens it, scans
// it, then runs 20,000 number lookups and 2,000 name lookups, adding the byte lengths read to
// checksum.
Phases runOnce(const std::string& path, bool encrypted, int rows, uint64_t& checksum) {
  Phases out;
  sqlite3* db = openConnection(path, encrypted);
  exec(db, storage::kSchemaText1);
  exec(db, storage::kSchemaText2);
  // One installation and one profile 'p' go in first, because each voter row names profile 'p' and
  // foreign keys are on.
  exec(db,
       "INSERT INTO installations VALUES('i', 'undecided', 1, 'c', 'u');"
       "INSERT INTO profiles(id, installation_id, kind, name, organization, active, created_at)"
       " VALUES('p', 'i', 'local', 'Office', 'Org', 1, 'c')");

  // The fixed seed makes both layers write identical rows, which the checksum comparison in main
  // relies on.
  std::mt19937 rng(42);
  sqlite3_stmt* ins = nullptr;
  check(sqlite3_prepare_v2(db,
                           "INSERT INTO voters(id, profile_id, regnum, regnum_normalized, reg_date, pa, division,"
                           " last_name, first_name, middle_name, house_no, street, district_street, birth_date, age,"
                           " gender, telephone, zone, created_at, updated_at)"
                           " VALUES(?, 'p', ?, ?, '2024-03-01', ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                           -1, &ins, nullptr),
        db, "prepare insert");
  const double cpuStart = cpuSeconds();
  auto start = Clock::now();
  const int batch = 1000;
  char buf[64];
  for (int i = 0; i < rows; i += batch) {
    // Each batch is one write transaction: 100,000 rows make 100 commits, each synced under
    // synchronous FULL.
    exec(db, "BEGIN IMMEDIATE");
    for (int j = i; j < std::min(rows, i + batch); j++) {
      // The ID mixes two random words with bits of j so every row gets its own text.
      std::snprintf(buf, sizeof buf, "%08x-%04x-4%03x-a%03x-%012x", static_cast<unsigned>(rng()), j & 0xffff, j & 0xfff,
                    (j >> 12) & 0xfff, static_cast<unsigned>(rng()));
      std::string id = buf;
      // The same text goes into regnum and regnum_normalized; the number lookup rebuilds it from a
      // row index below rows.
      std::string regnum = "R" + std::to_string(1000000 + j);
      std::string pa = "PA-" + std::to_string(rng() % 120);
      std::string house = std::to_string(1 + rng() % 400);
      // Gives a month from 1 to 9 with a leading zero and a day from 10 to 19.
      std::string birth = std::to_string(1940 + rng() % 65) + "-0" + std::to_string(1 + rng() % 9) + "-1" +
                          std::to_string(rng() % 10);
      std::string phone = "876-" + std::to_string(200 + rng() % 800) + "-" + std::to_string(1000 + rng() % 9000);
      std::string zone = "Zone " + std::to_string(rng() % 30);
      // Binds parameters 1 to 12 in the statement's column order, id through birth_date; age,
      // gender, telephone, zone and the two times follow as 13 to 18.
      const char* texts[] = {id.c_str(), regnum.c_str(), regnum.c_str(), pa.c_str(), "Division 4",
                             kLast[rng() % 16], kFirst[rng() % 12], kFirst[rng() % 12], house.c_str(),
                             kStreet[rng() % 8], "St. Andrew Eastern", birth.c_str()};
      int k = 1;
      // TRANSIENT makes the engine copy the text, because id and the other strings are destroyed
      // at the end of this iteration.
      for (const char* t : texts) sqlite3_bind_text(ins, k++, t, -1, SQLITE_TRANSIENT);
      sqlite3_bind_int(ins, k++, static_cast<int>(20 + rng() % 60));
      // STATIC is enough for string literals, which outlive the statement.
      sqlite3_bind_text(ins, k++, rng() % 2 ? "F" : "M", -1, SQLITE_STATIC);
      sqlite3_bind_text(ins, k++, phone.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(ins, k++, zone.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(ins, k++, "2026-08-15T02:17:41.5Z", -1, SQLITE_STATIC);
      sqlite3_bind_text(ins, k++, "2026-08-15T02:17:41.5Z", -1, SQLITE_STATIC);
      check(sqlite3_step(ins), db, "insert");
      // Resetting keeps the bindings, but each of the 18 is bound again before the next step.
      sqlite3_reset(ins);
    }
    exec(db, "COMMIT");
  }
  sqlite3_finalize(ins);
  out.insert = seconds(start);
  // Start the reads from a cold page cache of the engine (the operating system's stays warm).
  sqlite3_close(db);
  db = openConnection(path, encrypted);

  start = Clock::now();
  sqlite3_stmt* scan = nullptr;
  check(sqlite3_prepare_v2(db, "SELECT * FROM voters", -1, &scan, nullptr), db,
        "prepare scan");
  while (sqlite3_step(scan) == SQLITE_ROW) {
    // Adds the byte length of every column of every row; equal data on both layers gives equal
    // sums.
    for (int c = 0; c < sqlite3_column_count(scan); c++) checksum += static_cast<uint64_t>(sqlite3_column_bytes(scan, c));
  }
  sqlite3_finalize(scan);
  out.scan = seconds(start);

  start = Clock::now();
  sqlite3_stmt* byNumber = nullptr;
  sqlite3_stmt* byName = nullptr;
  check(sqlite3_prepare_v2(db, "SELECT * FROM voters WHERE profile_id = 'p' AND regnum_normalized = ?", -1, &byNumber,
                           nullptr),
        db, "prepare lookup");
  check(sqlite3_prepare_v2(db,
                           "SELECT id, first_name FROM voters WHERE profile_id = 'p' AND last_name = ? AND first_name"
                           " >= ? ORDER BY last_name, first_name LIMIT 25",
                           -1, &byName, nullptr),
        db, "prepare name lookup");
  // A second fixed seed, so both layers run the same lookups.
  std::mt19937 pick(7);
  for (int i = 0; i < 20000; i++) {
    // Drawn below rows, so each number matches exactly one inserted voter.
    std::string regnum = "R" + std::to_string(1000000 + pick() % static_cast<unsigned>(rows));
    sqlite3_bind_text(byNumber, 1, regnum.c_str(), -1, SQLITE_TRANSIENT);
    while (sqlite3_step(byNumber) == SQLITE_ROW) checksum += static_cast<uint64_t>(sqlite3_column_bytes(byNumber, 0));
    sqlite3_reset(byNumber);
    // Every tenth pass also runs the name lookup, 2,000 times in all.
    if (i % 10 == 0) {
      sqlite3_bind_text(byName, 1, kLast[pick() % 16], -1, SQLITE_STATIC);
      sqlite3_bind_text(byName, 2, kFirst[pick() % 12], -1, SQLITE_STATIC);
      while (sqlite3_step(byName) == SQLITE_ROW) checksum += static_cast<uint64_t>(sqlite3_column_bytes(byName, 0));
      sqlite3_reset(byName);
    }
  }
  sqlite3_finalize(byNumber);
  sqlite3_finalize(byName);
  out.lookup = seconds(start);
  sqlite3_close(db);
  // Measured from before the inserts to after the last close, so opening, reopening and closing
  // count too.
  out.cpu = cpuSeconds() - cpuStart;
  return out;
}

void print(const char* name, const Phases& p) {
  std::printf("%-6s insert %7.3f s  scan %7.3f s  lookup %7.3f s  total %7.3f s  (processor %7.3f s)\n", name,
              p.insert, p.scan, p.lookup, p.total(), p.cpu);
}

}  // namespace

// Arguments are the row count and the number of rounds, defaulting to 100,000 and 3.
int main(int argc, char** argv) {
  int rows = argc > 1 ? std::atoi(argv[1]) : 100000;
  int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  // Non-positive counts end with status 2 before anything is written.
  if (rows <= 0 || rounds <= 0) return 2;
  // Registers the layer before any connection asks for it by name.
  if (!storage::registerXtsVfs().ok()) return 1;
  tovana::testing::TempDir dir;
  // Alternate the layers and keep each one's best round, so that neither gains from running later.
  Phases best[2];
  uint64_t sums[2] = {0, 0};
  for (int r = 0; r < rounds; r++) {
    for (int layer = 0; layer < 2; layer++) {
      // A new file for each round and layer, removed after its run, so no run starts from
      // another's data.
      std::string path = dir.file(std::string(layer ? "xts" : "plain") + std::to_string(r) + ".db");
      uint64_t sum = 0;
      Phases p = runOnce(path, layer == 1, rows, sum);
      // Each round overwrites the sum; with fixed seeds every round of a layer should read the
      // same bytes.
      sums[layer] = sum;
      // The first round fills best; later rounds replace it only with a lower total.
      if (r == 0 || p.total() < best[layer].total()) best[layer] = p;
      std::remove(path.c_str());
    }
  }
  if (sums[0] != sums[1]) {
    std::fprintf(stderr, "the two layers read different data\n");
    return 1;
  }
  std::printf("%d voters, batches of 1000, best of %d rounds\n", rows, rounds);
  print("plain", best[0]);
  print("xts", best[1]);
  // A ratio above 1 means the xts layer was slower; 1.05 means 5 % more time than the plain layer.
  std::printf("ratio  insert %.3f  scan %.3f  lookup %.3f  total %.3f (target <= 1.10)  processor %.3f\n",
              best[1].insert / best[0].insert, best[1].scan / best[0].scan, best[1].lookup / best[0].lookup,
              best[1].total() / best[0].total(), best[1].cpu / best[0].cpu);
  return 0;
}
