// Backup, inspection and restore of a workspace of 100,000 voters (filled directly with SQL):
// wall times, peak resident memory after each phase, and the backup's size beside the database's.
// Usage: backup_bench [voters]. The backup and the restore run again, each in a child process of
// its own, so that their peak memory is measured apart from the fill and from each other.
#include <sys/resource.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <fmt/format.h>

#include "common/context.h"
#include "storage/backup.h"
#include "storage/restore.h"
#include "storage/vault.h"
#include "support/test_support.h"

using namespace tovana;
using namespace tovana::storage;

namespace {

// Every vault, store and backup call in this program is passed this one context.
const Context kCtx = Context::background();

// ru_maxrss is the process's highest resident size so far, in KiB where getrusage reports it that
// way, as Linux does, so 524288 gives 512.0 MiB. It never falls, which is why the backup and the
// restore are measured again in child processes of their own.
double peakMiB() {
  struct rusage ru;
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_maxrss) / 1024.0;
}

// Returns -1 when stat fails, so the size line still prints instead of the run stopping.
long long fileSize(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : -1;
}

// Wall time of f in milliseconds on the steady clock, so changes to the system clock during the
// run do not distort it.
template <typename F>
double timed(F&& f) {
  auto start = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// Ends the program with status 1, printing what failed and why. The reason is empty when there is
// no error text, as for the restored count.
void must(bool ok, const char* what, const std::string& why = "") {
  if (!ok) {
    std::fprintf(stderr, "%s failed: %s\n", what, why.c_str());
    std::exit(1);
  }
}

VaultPtr setUp(const std::string& dir, const std::string& name, const std::string& password) {
  auto v = OpenVault(dir);
  must(v.ok(), "open vault", v.ok() ? "" : v.error().text());
  SetupRequest req;
  req.idempotencyKey = "bench-" + name;
  req.organization = "Electoral Office";
  req.workspaceName = name;
  req.scopeType = "division";
  req.scopeName = "North";
  req.adminName = "Admin";
  req.adminEmail = "admin@" + name + ".example";
  req.adminPassword = password;
  req.telemetry = "disabled";
  auto r = (*v)->Setup(kCtx, req);
  must(r.ok(), "setup", r.ok() ? "" : r.error().text());
  return *v;
}

// Inserts every voter in one transaction, on the local profile that the set-up made. Each column
// cycles with its own period: 120 polling areas, 5,000 surnames, 700 streets. For i = 7 the birth
// date is "1947-08-17" and the age 27. For i = 26 the id is
// "0000001a-0000-4000-8000-00000000001a".
void fill(Store& store, int voters) {
  auto r = store.transaction(kCtx, [&](Conn& c) -> Status {
    TOVANA_ASSIGN(std::string profile, [&]() -> Result<std::string> {
      TOVANA_ASSIGN(Stmt st, c.prepare("SELECT id FROM profiles WHERE kind = 'local'"));
      TOVANA_ASSIGN(bool row, st.step());
      if (!row) return Error("no local profile");
      return st.text(0);
    }());
    const char* insert =
        "INSERT INTO voters (id, profile_id, regnum, regnum_normalized, reg_date, pa, division, last_name, "
        "first_name, middle_name, house_no, street, birth_date, age, gender, telephone, zone, created_at, "
        "updated_at) VALUES (?, ?, ?, ?, '2019-04-02', ?, 'North', ?, ?, 'M', ?, ?, ?, ?, ?, ?, ?, "
        "'2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z')";
    for (int i = 0; i < voters; i++) {
      const std::string n = std::to_string(i);
      TOVANA_ASSIGN(Stmt st, c.prepare(insert));  // cached: one compile for the whole fill
      st.bindAll(fmt::format("{:08x}-0000-4000-8000-{:012x}", i, i), profile, "R" + n, "r" + n,
                 "PA-" + std::to_string(i % 120), "Lastname" + std::to_string(i % 5000),
                 "Firstname" + std::to_string(i % 900), std::to_string(i % 300), "Street " + std::to_string(i % 700),
                 fmt::format("19{:02}-0{}-1{}", 40 + i % 60, 1 + i % 9, i % 10), int64_t{20 + i % 60},
                 i % 2 ? "F" : "M", fmt::format("555-{:07}", i), "Zone " + std::to_string(i % 12));
      // The first failed insert returns its error out of the lambda, and must then ends the
      // program.
      TOVANA_TRY(st.exec());
    }
    return {};
  });
  must(r.ok(), "fill", r.ok() ? "" : r.error().text());
}

// Restores the backup into an unlocked vault, then counts the voters through its store. A count
// other than the expected one ends the program.
void restoreInto(Vault& vault, const std::string& backup, const std::string& password, int voters) {
  auto r = RestoreBackup(vault, kCtx, backup, password);
  must(r.ok(), "restore", r.ok() ? "" : r.error().text());
  auto count = (*vault.RequireStore())->withConn(kCtx, [](Conn& c) { return c.queryInt("SELECT COUNT(*) FROM voters"); });
  must(count.ok() && *count == voters, "restored count");
}

}  // namespace

int main(int argc, char** argv) {
  // Child mode "backup <dir> <dest> <password>": opens the source directory the parent has let go
  // of. Its peak before the backup covers only the open and the unlock.
  if (argc == 5 && std::string(argv[1]) == "backup") {
    auto vault = OpenVault(argv[2]);
    must(vault.ok() && (*vault)->Unlock(kCtx, "admin@source.example", argv[4]).ok(), "unlock in the child");
    const double before = peakMiB();
    double ms = timed([&] {
      auto r = CreateBackup(**vault, kCtx, argv[3]);
      must(r.ok(), "backup", r.ok() ? "" : r.error().text());
    });
    std::printf("backup in a fresh process: %.0f ms, peak RSS %.1f MiB (%.1f MiB before the backup)\n", ms,
                peakMiB(), before);
    return 0;
  }
  // Child mode "restore <empty dir> <backup> <password> <voters>": sets up a workspace of its own
  // to restore over, so the peak before the restore includes that set-up.
  if (argc == 6 && std::string(argv[1]) == "restore") {
    VaultPtr vault = setUp(argv[2], "child", "child-password-77");
    const double before = peakMiB();
    double ms = timed([&] { restoreInto(*vault, argv[3], argv[4], std::atoi(argv[5])); });
    std::printf("restore in a fresh process: %.0f ms, peak RSS %.1f MiB (%.1f MiB before the restore)\n", ms,
                peakMiB(), before);
    return 0;
  }
  // A non-numeric argument gives 0 through atoi.
  const int voters = argc > 1 ? std::atoi(argv[1]) : 100000;
  tovana::testing::TempDir source, target;
  const std::string password = "bench-password-123";

  VaultPtr vault = setUp(source.path(), "source", password);
  fill(**vault->RequireStore(), voters);
  must(vault->Lock().ok() && vault->Unlock(kCtx, "admin@source.example", password).ok(), "relock");
  std::printf("voters: %d\n", voters);
  std::printf("peak RSS after fill: %.1f MiB\n", peakMiB());

  // The backup is written beside tovana-workspace.db in the source directory, whose size it is
  // compared with.
  const std::string dest = source.file("bench.tovana-backup");
  double backupMs = timed([&] {
    auto r = CreateBackup(*vault, kCtx, dest);
    must(r.ok(), "backup", r.ok() ? "" : r.error().text());
  });
  // For example, a database of 50,000,000 bytes and a backup of 40,000,000 print -10000000 and a
  // ratio of 0.8000.
  const long long dbSize = fileSize(source.file("tovana-workspace.db"));
  const long long backupSize = fileSize(dest);
  std::printf("backup: %.0f ms, peak RSS %.1f MiB\n", backupMs, peakMiB());
  std::printf("database file: %lld bytes, backup file: %lld bytes (%+lld, ratio %.4f)\n", dbSize, backupSize,
              backupSize - dbSize, static_cast<double>(backupSize) / static_cast<double>(dbSize));

  vault.reset();  // the child takes the data directory's lock
  std::string out;
  // This same program run with four arguments lands in the argc == 5 branch. Its printed line is
  // captured and echoed, or shown as the reason if it fails.
  int rc = tovana::testing::runCommand(
      fmt::format("'{}' backup '{}' '{}' '{}'", argv[0], source.path(), source.file("child.tovana-backup"), password),
      &out);
  must(rc == 0, "backup in a child process", out);
  std::printf("%s", out.c_str());

  // Reads the backup made in this process with only the file and the password; no vault is
  // involved.
  double inspectMs = timed([&] {
    auto r = InspectBackup(dest, password);
    must(r.ok(), "inspect", r.ok() ? "" : r.error().text());
  });
  std::printf("inspect (one Argon2id derivation included): %.0f ms, peak RSS %.1f MiB\n", inspectMs, peakMiB());

  // A second workspace with its own password, so the restore replaces an open, unlocked workspace.
  VaultPtr other = setUp(target.path(), "target", "target-password-9");
  double restoreMs = timed([&] { restoreInto(*other, dest, password, voters); });
  std::printf("restore over an open workspace (one derivation, two password checks, two integrity checks "
              "included): %.0f ms\n",
              restoreMs);
  other.reset();

  // A new directory for the child, in which its setUp makes the workspace it restores over. The
  // voter count is passed so the child checks the same number of rows.
  tovana::testing::TempDir fresh;
  out.clear();
  rc = tovana::testing::runCommand(
      fmt::format("'{}' restore '{}' '{}' '{}' {}", argv[0], fresh.path(), dest, password, voters), &out);
  must(rc == 0, "restore in a child process", out);
  std::printf("%s", out.c_str());
  return 0;
}
