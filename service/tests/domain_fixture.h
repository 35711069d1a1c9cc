// A real encrypted workspace in a temporary directory with the set-up rows written directly
// (installation, local profile, its administrator), a settable store clock, and small helpers the
// domain tests share.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "common/ids.h"
#include "common/secure_bytes.h"
#include "domain/import_jobs.h"
#include "domain/voters.h"
#include "storage/store.h"
#include "support/test_support.h"
#include "xlsx/writer.h"

namespace tovana::domain::testing {

// A settable clock that moves on by one second at every reading, so consecutive writes get distinct
// instants whose texts (without fraction) also sort in time order.
class TestClock {
 public:
  explicit TestClock(Instant start) : ns_(start.time_since_epoch().count()) {}
  Instant operator()() { return Instant(std::chrono::nanoseconds(ns_.fetch_add(1000000000))); }
  void set(Instant t) { ns_ = t.time_since_epoch().count(); }

 private:
  std::atomic<int64_t> ns_;
};

inline Instant instantOf(const char* text) { return *parseTimestamp(text); }

class DomainTest : public ::testing::Test {
 protected:
  void SetUp() override {
    key_ = SecureBytes(storage::kDatabaseKeySize);
    ASSERT_TRUE(randomBytes(key_.data(), key_.size()).ok());
    auto s = storage::openEncryptedStore(ctx, dir.file("workspace.db"), key_);
    ASSERT_TRUE(s.ok()) << s.error().text();
    store = *s;
    store->setClock([this] { return clock(); });
    const std::string at = "2026-01-01T00:00:00Z";
    exec("INSERT INTO installations(id, telemetry_preference, setup_complete, created_at, updated_at) "
         "VALUES('inst-1', 'disabled', 1, ?, ?)",
         at, at);
    exec("INSERT INTO profiles(id, installation_id, kind, name, organization, active, created_at) "
         "VALUES('profile-local', 'inst-1', 'local', 'Local office', 'County', 1, ?)",
         at);
    exec("INSERT INTO administrators(id, profile_id, name, email, password_hash, created_at) "
         "VALUES('admin-1', 'profile-local', 'Head Clerk', 'clerk@example.org', 'unused', ?)",
         at);
    lc = {"profile-local", "admin-1"};
  }

  // A second profile with its own administrator, for rows that must stay out of sight.
  storage::LocalContext addForeignProfile() {
    const std::string at = "2026-01-02T00:00:00Z";
    exec("INSERT INTO profiles(id, installation_id, kind, name, organization, created_at) "
         "VALUES('profile-cloud', 'inst-1', 'cloud', 'Cloud office', 'County', ?)",
         at);
    exec("INSERT INTO administrators(id, profile_id, name, email, password_hash, created_at) "
         "VALUES('admin-2', 'profile-cloud', 'Remote Admin', 'remote@example.org', 'unused', ?)",
         at);
    return {"profile-cloud", "admin-2"};
  }

  template <typename... Args>
  void exec(const std::string& sql, const Args&... args) {
    auto r = store->withConn(ctx, [&](storage::Conn& c) { return c.run(sql, args...); });
    ASSERT_TRUE(r.ok()) << sql << ": " << r.error().text();
  }

  template <typename... Args>
  int64_t count(const std::string& sql, const Args&... args) {
    auto r = store->withConn(ctx, [&](storage::Conn& c) { return c.queryInt(sql, args...); });
    EXPECT_TRUE(r.ok()) << sql << ": " << r.error().text();
    return r.ok() ? *r : -1;
  }

  // A valid voter input with the given number and last name.
  static VoterInput voterInput(const std::string& regnum, const std::string& lastName = "Doe") {
    VoterInput in;
    in.Regnum = regnum;
    in.LastName = lastName;
    return in;
  }

  // Locks and unlocks: the store closed and the workspace opened again with its key.
  void reopen() {
    ASSERT_TRUE(store->Close().ok());
    auto s = storage::openEncryptedStore(ctx, dir.file("workspace.db"), key_);
    ASSERT_TRUE(s.ok()) << s.error().text();
    store = *s;
    store->setClock([this] { return clock(); });
  }

  // A supplementary import (overwriting known numbers) of one sheet, `rows[0]` its headers; an
  // empty text leaves its cell out. Returns once the job is done.
  void importSheet(ImportJobs& jobs, const std::vector<std::vector<std::string>>& rows) {
    xlsx::WorkbookWriter w;
    w.sheet(0).setName("Voters");
    for (uint32_t r = 0; r < rows.size(); r++) {
      for (uint32_t c = 0; c < rows[r].size(); c++) {
        if (!rows[r][c].empty()) w.sheet(0).setText(r + 1, c + 1, rows[r][c]);
      }
    }
    auto bytes = w.save();
    ASSERT_TRUE(bytes.ok());
    auto job = StartImport(ctx, jobs, store, "list.xlsx", "supplementary", "overwrite", *bytes);
    ASSERT_TRUE(job.ok()) << job.error().text();
    jobs.waitIdle();
  }

  // Many voters written at once, straight into the register (no audit): `input(i)` for each i
  // below n. Returns their ids in that order.
  template <typename F>
  std::vector<std::string> insertVoters(int64_t n, F input) {
    std::vector<std::string> ids;
    auto r = store->transaction(ctx, [&](storage::Conn& tx) -> Status {
      for (int64_t i = 0; i < n; i++) {
        TOVANA_ASSIGN(std::string id, newID());
        TOVANA_TRY(insertVoter(tx, id, lc.profileID, input(i), store->now()));
        ids.push_back(id);
      }
      return {};
    });
    EXPECT_TRUE(r.ok()) << r.error().text();
    return ids;
  }

  Voter createVoter(const VoterInput& in, const char* source = kSourceDesktop) {
    auto v = CreateVoter(ctx, *store, lc, source, in);
    EXPECT_TRUE(v.ok()) << v.error().text();
    return v.ok() ? *v : Voter{};
  }

  Context ctx = Context::background();
  tovana::testing::TempDir dir;
  TestClock clock{instantOf("2026-05-04T08:00:00Z")};
  storage::StorePtr store;
  storage::LocalContext lc;

 private:
  SecureBytes key_;

 protected:
  const SecureBytes& key() const { return key_; }
};

}  // namespace tovana::domain::testing
