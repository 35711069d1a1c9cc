// Reads in runs: giving way to waiting writers and reading each row once.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "storage/read_runs.h"
#include "storage_store_fixture.h"

using namespace tovana;
using namespace tovana::storage;
using namespace tovana::testing;  // the store fixture's helpers

namespace {

// A read in runs over rows that are slow to evaluate: writes sent meanwhile are each answered
// before the read ends, and the read still sees every row that was there when it began exactly
// once, each as its run found it.
TEST(Store, ReadInRunsGivesWayToWritersAndReadsEachRowOnce) {
  TempDir dir;
  StorePtr s = mustOpen(dir.file("ws.db"), keyOf(7));
  ASSERT_TRUE(s);
  auto ctx = Context::background();
  constexpr int kRows = 3000;
  ASSERT_TRUE(s->transaction(ctx, [&](Conn& c) -> Status {
                 TOVANA_TRY(c.exec("CREATE TABLE t(v TEXT)"));
                 for (int i = 1; i <= kRows; i++) TOVANA_TRY(c.run("INSERT INTO t(rowid, v) VALUES(?, 'old')", i));
                 auto slow = [](sqlite3_context* f, int, sqlite3_value** argv) {
                   // A spin, not a sleep: Windows sleeps for a whole tick or, asked for less, not at all.
                   const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(200);
                   while (std::chrono::steady_clock::now() < until) {
                   }
                   sqlite3_result_value(f, argv[0]);
                 };
                 int rc = sqlite3_create_function(c.raw(), "slow", 1, SQLITE_UTF8, nullptr, slow, nullptr, nullptr);
                 return rc == SQLITE_OK ? Status{} : sqliteError(c.raw(), rc);
               }).ok());

  std::vector<std::pair<int64_t, std::string>> seen;
  std::atomic<bool> readEnded{false};
  std::atomic<int> consumed{0};
  Status read;
  std::thread reader([&] {
    read = s->readInRuns(ctx, "t", [&](Conn& c, Store::RowRun& run) -> Status {
      TOVANA_ASSIGN(Stmt st, c.prepare("SELECT rowid, slow(v) FROM t WHERE rowid BETWEEN ? AND ? ORDER BY rowid"));
      st.bindAll(run.first, run.last);
      for (;;) {
        TOVANA_ASSIGN(bool row, st.step());
        if (!row) return {};
        seen.emplace_back(st.int64(0), st.text(1));
        run.took(st.int64(0));
        consumed++;
      }
    });
    readEnded = true;
  });
  waitUntil([&] { return consumed > 0; });
  for (int i = 0; i < 5; i++) {
    // The last row changes and a row is added: the read shows the one and not the other.
    auto w = s->transaction(ctx, [&](Conn& c) -> Status {
      TOVANA_TRY(c.run("UPDATE t SET v='new' WHERE rowid=?", kRows));
      return c.run("INSERT INTO t(v) VALUES('added')");
    });
    ASSERT_TRUE(w.ok()) << w.error().text();
    EXPECT_FALSE(readEnded) << "write " << i;
  }
  reader.join();
  ASSERT_TRUE(read.ok()) << read.error().text();
  ASSERT_EQ(seen.size(), size_t{kRows});
  for (int i = 0; i < kRows; i++) {
    ASSERT_EQ(seen[i].first, i + 1);
    EXPECT_EQ(seen[i].second, i + 1 == kRows ? "new" : "old") << i;
  }
}

}  // namespace
