// Time of Unlock with the default costs on a workspace of 100,000 voters, broken into its parts:
// the key derivation, the password verification and the integrity check. What is left over is
// what Unlock itself adds (opening, schema check, bootstrap read), which should stay small.
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "common/files.h"
#include "storage/passwords.h"
#include "storage/vault.h"
#include "bench_setup.h"
#include "support/test_support.h"

using namespace tovana;
using namespace tovana::storage;
using Clock = std::chrono::steady_clock;

namespace {

using bench::kEmail;
using bench::kPassword;

// Converts a steady-clock duration to milliseconds as a double.
double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Takes a copy to sort; for an even count it returns the upper of the two middle values, and with
// 7 rounds index 3.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Runs f once and returns its wall time in milliseconds.
template <typename F>
double timed(F&& f) {
  auto t0 = Clock::now();
  f();
  return ms(Clock::now() - t0);
}

// Prints the step's name and error and returns 1, so main can return the call's result directly.
int fail(const char* what, const Error& e) {
  std::fprintf(stderr, "%s: %s\n", what, e.text().c_str());
  return 1;
}

}  // namespace

// Arguments are the voter count and the rounds, defaulting to 100,000 and 7.
int main(int argc, char** argv) {
  const int voters = argc > 1 ? std::atoi(argv[1]) : 100000;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 7;
  const Context ctx = Context::background();
  tovana::testing::TempDir dir;
  auto vault = OpenVault(dir.path());
  if (!vault.ok()) return fail("open vault", vault.error());

  const auto req = bench::setupRequest();
  auto setup = (*vault)->Setup(ctx, req);
  if (!setup.ok()) return fail("setup", setup.error());

  auto store = (*vault)->RequireStore();
  if (!store.ok()) return fail("store", store.error());
  const std::string profile = setup->workspace.id;
  // Writes all voters in one transaction with one prepared statement; each exec is followed by a
  // reset so the statement can run again with the next bindings.
  auto filled = (*store)->transaction(ctx, [&](Conn& c) -> Status {
    TOVANA_ASSIGN(Stmt st, c.prepare("INSERT INTO voters (id, profile_id, regnum, regnum_normalized, pa, last_name, "
                                     "first_name, street, birth_date, created_at, updated_at) VALUES "
                                     "(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)"));
    const std::string now = (*store)->nowText();
    for (int i = 0; i < voters; i++) {
      const std::string reg = fmt::format("R{:07d}", i);
      // The moduli repeat values: 300 areas, 5,000 surnames, 800 given names and 900 streets
      // across the register.
      st.bindAll(fmt::format("voter-{:07d}", i), profile, reg, reg, fmt::format("PA-{:03d}", i % 300),
                 fmt::format("Surname{}", i % 5000), fmt::format("Given{}", i % 800),
                 fmt::format("{} Main Street", i % 900), fmt::format("19{:02d}-0{}-1{}", 40 + i % 60, 1 + i % 9, i % 10),
                 now, now);
      TOVANA_TRY(st.exec());
      sqlite3_reset(st.raw());
    }
    return {};
  });
  if (!filled.ok()) return fail("fill voters", filled.error());
  // Checkpoints the filled database before any timing.
  if (auto cp = (*store)->Checkpoint(ctx); !cp.ok()) return fail("checkpoint", cp.error());
  // Reads the stored administrator hash, which the verify timing below checks the password
  // against.
  auto hash = (*store)->withConn(ctx, [](Conn& c) -> Result<std::string> {
    TOVANA_ASSIGN(Stmt st, c.prepare("SELECT password_hash FROM administrators"));
    TOVANA_ASSIGN(bool row, st.step());
    (void)row;
    return st.text(0);
  });
  if (!hash.ok()) return fail("read hash", hash.error());
  // Drops this program's reference to the store before the lock and unlock rounds.
  store->reset();
  // The vault record gives the envelope that deriveVaultKey needs, so the derivation can be timed
  // apart from Unlock.
  auto envelope = readVaultRecord(joinPath(dir.path(), kVaultRecordName));
  if (!envelope.ok()) return fail("read record", envelope.error());

  std::vector<double> unlock, derive, verify, integrity, opening, lookup, bootstrap;
  for (int r = 0; r < rounds; r++) {
    // Each round starts locked, so the timed Unlock does its whole work.
    if (auto l = (*vault)->Lock(); !l.ok()) return fail("lock", l.error());
    Result<BootstrapResponse> b = Error("not run");
    unlock.push_back(timed([&] { b = (*vault)->Unlock(ctx, kEmail, kPassword); }));
    if (!b.ok()) return fail("unlock", b.error());
    // The derivation and verification are run again on their own; their results are ignored, only
    // their time counts.
    derive.push_back(timed([&] { (void)deriveVaultKey(kPassword, *envelope); }));
    verify.push_back(timed([&] { (void)verifyPassword(*hash, kPassword); }));
    auto open = (*vault)->RequireStore();
    if (!open.ok()) return fail("store", open.error());
    Status ic;
    // Times the integrity check on the store the unlock just opened.
    integrity.push_back(timed([&] { ic = (*open)->IntegrityCheck(ctx); }));
    if (!ic.ok()) return fail("integrity check", ic.error());

    // The rest of Unlock, step by step: open the existing database with the derived key (engine
    // version and schema checks included), the administrator lookup, and the bootstrap read.
    auto key = deriveVaultKey(kPassword, *envelope);
    Result<StorePtr> second = Error("not run");
    const std::string path = joinPath(dir.path(), kWorkspaceDatabaseName);
    // Locks again, so the vault's store is closed before the same file is opened a second time
    // below.
    if (auto l = (*vault)->Lock(); !l.ok()) return fail("lock", l.error());
    opening.push_back(timed([&] { second = openExistingEncryptedStore(ctx, path, *key); }));
    if (!second.ok()) return fail("open", second.error());
    lookup.push_back(timed([&] {
      (void)(*second)->withConn(ctx, [](Conn& c) -> Result<bool> {
        TOVANA_ASSIGN(Stmt q, c.prepare("SELECT id, password_hash FROM administrators WHERE email = ? COLLATE NOCASE "
                                        "ORDER BY created_at LIMIT 1"));
        q.bind(1, kEmail);
        return q.step();
      });
    }));
    // The bootstrap read on the second store, its result ignored.
    bootstrap.push_back(timed([&] { (void)Bootstrap(ctx, **second); }));
    (void)(*second)->Close();
    // Unlocks again so the next round's Lock finds an open workspace.
    if (auto again = (*vault)->Unlock(ctx, kEmail, kPassword); !again.ok()) return fail("unlock", again.error());
  }
  struct stat st;
  stat(joinPath(dir.path(), kWorkspaceDatabaseName).c_str(), &st);
  // Medians of each part over all rounds; the remainder printed below is taken from these medians.
  const double u = median(unlock), d = median(derive), v = median(verify), i = median(integrity);
  std::printf("workspace: %d voters, database %.1f MiB, %d rounds (medians)\n", voters,
              static_cast<double>(st.st_size) / (1 << 20), rounds);
  std::printf("unlock total         %8.1f ms\n", u);
  std::printf("  key derivation     %8.1f ms  (Argon2id, 64 MiB, 3 passes, 4 lanes)\n", d);
  std::printf("  password verify    %8.1f ms  (Argon2id, 64 MiB, 3 passes, 2 lanes)\n", v);
  std::printf("  integrity check    %8.1f ms\n", i);
  std::printf("  everything else    %8.1f ms  (total minus the three; target: under 20 ms)\n", u - d - v - i);
  const double o = median(opening), l = median(lookup), bs = median(bootstrap);
  // The three measured steps added up, for comparison with the remainder that total minus
  // derivation, verification and check gives.
  std::printf("everything else, measured step by step: %.1f ms\n", o + l + bs);
  std::printf("  open database      %8.1f ms\n", o);
  std::printf("  administrator row  %8.1f ms\n", l);
  std::printf("  bootstrap read     %8.1f ms\n", bs);
  return 0;
}
