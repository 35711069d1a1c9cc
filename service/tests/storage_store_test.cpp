#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/mount.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <cstring>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "common/files.h"
#include "common/text.h"
#include "storage/like.h"
#include "storage/store.h"
#include "support/test_support.h"

using namespace tovana;
using namespace tovana::storage;
using tovana::testing::readAll;
using tovana::testing::writeAll;
using tovana::testing::TempDir;

namespace {

SecureBytes keyOf(uint8_t seed) {
  SecureBytes k(64);
  for (size_t i = 0; i < k.size(); i++) k[i] = static_cast<uint8_t>(seed * 31 + i);
  return k;
}

StorePtr mustOpen(const std::string& path, const SecureBytes& key) {
  auto s = openEncryptedStore(Context::background(), path, key);
  EXPECT_TRUE(s.ok()) << s.error().text();
  return s.ok() ? *s : nullptr;
}

// Waits for what the store shows of its callers (waitingForLease, queuedForGroup, ...), for at
// most kEventWait.
void waitUntil(const std::function<bool()>& cond) {
  const auto until = std::chrono::steady_clock::now() + tovana::testing::kEventWait;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > until) {
      ADD_FAILURE() << "the awaited state never came";
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

TEST(Store, KeyMustBe64BytesAndNothingIsCreatedOtherwise) {
  TempDir dir;
  for (size_t n : {0, 32, 63, 65}) {
    SCOPED_TRACE(n);
    std::string path = dir.file("sub/ws.db");
    SecureBytes key(n);
    auto s = openEncryptedStore(Context::background(), path, key);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().text(), "invalid desktop vault key");
    EXPECT_FALSE(pathExists(dir.file("sub")));
  }
}

TEST(Store, NewDatabaseIsEncryptedAndReopensWithItsKey) {
  TempDir dir;
  std::string path = dir.file("a/b/" + std::string(kWorkspaceDatabaseName));
  auto ctx = Context::background();
  auto missing = openExistingEncryptedStore(ctx, path, keyOf(1));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().text(), "open encrypted desktop database: unable to open database file");
  EXPECT_FALSE(pathExists(path));
  {
    StorePtr s = mustOpen(path, keyOf(1));
    ASSERT_TRUE(s);
    auto v = s->SchemaVersion(ctx);
    ASSERT_TRUE(v.ok());
    EXPECT_EQ(*v, 3);
    ASSERT_TRUE(s->withConn(ctx, [](Conn& c) { return c.exec("CREATE TABLE kept(v TEXT); INSERT INTO kept VALUES('x')"); })
                    .ok());
    ASSERT_TRUE(s->Close().ok());
  }
  std::string bytes = readAll(path);
  EXPECT_NE(bytes.substr(0, 16), std::string("SQLite format 3\0", 16));
  EXPECT_EQ(bytes.size() % 512, 0u);

  StorePtr s = mustOpen(path, keyOf(1));
  ASSERT_TRUE(s);
  auto n = s->withConn(ctx, [](Conn& c) { return c.queryInt("SELECT count(*) FROM kept"); });
  ASSERT_TRUE(n.ok()) << n.error().text();
  EXPECT_EQ(*n, 1);
  auto version = s->SQLiteVersion(ctx);
  ASSERT_TRUE(version.ok());
  EXPECT_GE(compareVersions(*version, kMinimumSQLiteVersion), 0) << *version;
  EXPECT_TRUE(s->IntegrityCheck(ctx).ok());
}

TEST(Store, WrongKeyFailsAtTheFirstStatementAndLeavesTheFileAlone) {
  TempDir dir;
  std::string path = dir.file("ws.db");
  StorePtr s = mustOpen(path, keyOf(1));
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->Close().ok());
  std::string before = readAll(path);

  auto wrong = openEncryptedStore(Context::background(), path, keyOf(2));
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.error().text(), "read sqlite version: file is not a database");
  EXPECT_TRUE(wrong.error().is(errSqlNotADatabase));
  EXPECT_EQ(readAll(path), before);
  EXPECT_FALSE(pathExists(path + "-wal"));
  EXPECT_FALSE(pathExists(path + "-journal"));
}

TEST(Store, KeyWithEqualHalvesIsRefusedBeforeAnythingIsWritten) {
  TempDir dir;
  std::string path = dir.file("ws.db");
  SecureBytes key(64);
  for (size_t i = 0; i < 64; i++) key[i] = static_cast<uint8_t>(i % 32);
  auto s = openEncryptedStore(Context::background(), path, key);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().text(), "read sqlite version: disk I/O error");
  EXPECT_EQ(readAll(path), "");
}

TEST(Store, PathsAreTakenLiterally) {
  // Characters that mean something in a "file:" text name ordinary directories here.
  TempDir dir;
  // (Windows names hold no '?'.)
#ifdef _WIN32
  for (const char* sub : {"a%41b", "c#d", "e=f", "h i"}) {
#else
  for (const char* sub : {"a%41b", "c#d", "e?f=g", "h i"}) {
#endif
    SCOPED_TRACE(sub);
    std::string path = dir.file(std::string(sub) + "/ws.db");
    StorePtr s = mustOpen(path, keyOf(3));
    ASSERT_TRUE(s);
    ASSERT_TRUE(s->Close().ok());
    EXPECT_TRUE(isRegularFile(path));
  }
  EXPECT_FALSE(pathExists(dir.file("aAb")));
  EXPECT_EQ(sqliteFileURL("D:\\Data\\ws.db"), "file:D:/Data/ws.db");
  EXPECT_EQ(sqliteFileURL("/srv/a%b#c"), "file:/srv/a%b#c");
}

TEST(Store, TooOldEngineIsRefused) {
  TempDir dir;
  Store::setVersionOverrideForTesting("3.50.9");
  auto s = openEncryptedStore(Context::background(), dir.file("ws.db"), keyOf(4));
  auto legacy = OpenStore(Context::background(), dir.file("legacy"));
  Store::setVersionOverrideForTesting("");
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().text(), "sqlite 3.50.9 is unsupported; minimum is 3.51.3");
  ASSERT_FALSE(legacy.ok());
  EXPECT_EQ(legacy.error().text(), "sqlite 3.50.9 is unsupported; minimum is 3.51.3");
}

TEST(Store, CompareVersions) {
  struct Case {
    const char* a;
    const char* b;
    int want;
  } cases[] = {
      {"3.51.3", "3.51.3", 0}, {"3.51.2", "3.51.3", -1}, {"3.52", "3.51.3", 1},   {"4", "3.51.3", 1},
      {"3.51.3.9", "3.51.3", 0}, {"3.x.9", "3.0.9", 0},  {"3.9.0", "3.10.0", -1}, {"", "0.0.0", 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(compareVersions(c.a, c.b), c.want) << c.a << " vs " << c.b;
    EXPECT_EQ(compareVersions(c.b, c.a), -c.want) << c.b << " vs " << c.a;
  }
}

TEST(Store, CloseWipesTheKeyAndLaterCallsFailAsClosed) {
  TempDir dir;
  StorePtr s = mustOpen(dir.file("ws.db"), keyOf(5));
  ASSERT_TRUE(s);
  EXPECT_EQ(s->encryptionKey().size(), 64u);
  ASSERT_TRUE(s->Close().ok());
  EXPECT_TRUE(s->Close().ok());
  EXPECT_TRUE(s->encryptionKey().empty());
  auto ctx = Context::background();
  EXPECT_TRUE(s->SQLiteVersion(ctx).error().is(errDatabaseClosed));
  EXPECT_TRUE(s->IntegrityCheck(ctx).error().is(errDatabaseClosed));
  EXPECT_TRUE(s->transaction(ctx, [](Conn& c) { return c.exec("SELECT 1"); }).error().is(errDatabaseClosed));
}

TEST(Store, LeaseIsFirstComeFirstServedAndCloseReleasesWaiters) {
  TempDir dir;
  StorePtr s = mustOpen(dir.file("ws.db"), keyOf(6));
  ASSERT_TRUE(s);
  auto ctx = Context::background();

  auto holder = s->lease(ctx);
  ASSERT_TRUE(holder.ok());
  std::vector<int> order;
  std::mutex orderMu;
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; i++) {
    threads.emplace_back([&, i] {
      auto l = s->lease(ctx);
      ASSERT_TRUE(l.ok());
      std::lock_guard<std::mutex> g(orderMu);
      order.push_back(i);
    });
    waitUntil([&] { return s->waitingForLease() == static_cast<size_t>(i + 1); });
  }
  // A waiter whose context ends leaves the queue at once without holding up the others.
  auto quitter = ctx.withCancel();
  std::thread leaving([&] { EXPECT_TRUE(s->lease(quitter).error().is(errCanceled)); });
  waitUntil([&] { return s->waitingForLease() == 5; });
  quitter.cancel();
  leaving.join();
  EXPECT_EQ(s->waitingForLease(), 4u);

  { auto done = std::move(*holder); }
  for (auto& t : threads) t.join();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));

  // Close waits for the holder; a caller still waiting then fails as closed.
  auto held = s->lease(ctx);
  ASSERT_TRUE(held.ok());
  Status waiterResult;
  std::thread waiter([&] {
    auto l = s->lease(ctx);
    waiterResult = l.ok() ? Status() : Status(l.error());
  });
  waitUntil([&] { return s->waitingForLease() == 1; });
  std::atomic<bool> closed{false};
  std::thread closer([&] {
    EXPECT_TRUE(s->Close().ok());
    closed = true;
  });
  waiter.join();
  EXPECT_TRUE(!waiterResult.ok() && waiterResult.error().is(errDatabaseClosed));
  EXPECT_FALSE(closed.load());
  { auto done = std::move(*held); }
  closer.join();
  EXPECT_TRUE(closed.load());
}

TEST(Store, TransactionRollsBackWhenTheWorkFails) {
  TempDir dir;
  StorePtr s = mustOpen(dir.file("ws.db"), keyOf(7));
  ASSERT_TRUE(s);
  auto ctx = Context::background();
  ASSERT_TRUE(s->withConn(ctx, [](Conn& c) { return c.exec("CREATE TABLE t(v INTEGER UNIQUE)"); }).ok());
  auto r = s->transaction(ctx, [](Conn& c) -> Status {
    TOVANA_TRY(c.run("INSERT INTO t VALUES(?)", 1));
    return c.run("INSERT INTO t VALUES(?)", 1);
  });
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().is(errSqlConstraint));
  auto n = s->withConn(ctx, [](Conn& c) { return c.queryInt("SELECT count(*) FROM t"); });
  EXPECT_EQ(*n, 0);
  ASSERT_TRUE(s->transaction(ctx, [](Conn& c) { return c.run("INSERT INTO t VALUES(?)", 2); }).ok());
  n = s->withConn(ctx, [](Conn& c) { return c.queryInt("SELECT count(*) FROM t"); });
  EXPECT_EQ(*n, 1);
}

TEST(Store, ContextDeadlineInterruptsARunningStatement) {
  TempDir dir;
  StorePtr s = mustOpen(dir.file("ws.db"), keyOf(8));
  ASSERT_TRUE(s);
  auto ctx = Context::background().withTimeout(std::chrono::milliseconds(50));
  auto r = s->withConn(ctx, [](Conn& c) {
    return c.queryInt("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n) SELECT count(*) FROM n");
  });
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().is(errSqlInterrupted));
  // The connection serves the next caller normally.
  EXPECT_TRUE(s->SQLiteVersion(Context::background()).ok());
}

// Our LIKE functions answer as the engine's LIKE does, for any text and pattern: random ones over
// letters in both cases, wildcards, non-ASCII characters and malformed UTF-8 (stray continuation
// bytes, a lone lead byte, an overlong form, a NUL that ends the text).
TEST(Store, LikeFunctionsFollowTheEnginesRule) {
  TempDir dir;
  StorePtr s = mustOpen(dir.file("ws.db"), keyOf(9));
  ASSERT_TRUE(s);
  const char* const pieces[] = {"a", "A", "b", "B", "%", "_", "z", "\xc3\xa9", "\xc3\x89", "\xc3", "\x80", "\xc0\xa5",
                                "\xf0\x9f\x98\x80", "NUL", "\xe2\x84\xaa", "%%", "__"};
  std::mt19937 rng(7);
  auto randomText = [&](size_t most) {
    std::string out;
    for (size_t n = rng() % (most + 1); n > 0; n--) {
      const size_t k = rng() % std::size(pieces);
      out += k == 13 ? std::string(1, '\0') : std::string(pieces[k]);
    }
    return out;
  };
  auto r = s->withConn(Context::background(), [&](Conn& c) -> Status {
    // search_like over search_text of two fields is folded_like of either.
    TOVANA_ASSIGN(Stmt st, c.prepare("SELECT ascii_like(?1, ?2), ?1 LIKE ?2, folded_like(?1, ?2), ?3 LIKE ?2, "
                                     "search_like(search_text(?4, ?1), ?2), folded_like(?4, ?2)"));
    for (int i = 0; i < 20000; i++) {
      const std::string text = randomText(10), pattern = randomText(7), other = randomText(6);
      const std::string folded = foldCase(text);
      st.bindAll(text, pattern, folded, other);
      TOVANA_ASSIGN(bool row, st.step());
      EXPECT_TRUE(row);
      EXPECT_EQ(st.int64(0), st.int64(1)) << "ascii_like of [" << text << "] [" << pattern << "]";
      EXPECT_EQ(st.int64(2), st.int64(3)) << "folded_like of [" << text << "] [" << pattern << "]";
      EXPECT_EQ(st.int64(4), st.int64(2) | st.int64(5))
          << "search_like of [" << other << "] [" << text << "] [" << pattern << "]";
      sqlite3_reset(st.raw());
      if (::testing::Test::HasFailure()) break;
    }
    return {};
  });
  ASSERT_TRUE(r.ok()) << r.error().text();

  // Longer texts over few letters, with runs of wildcards, so that pieces repeat their own starts
  // (where a substring search must fall back correctly) and pieces with "_" span more than one
  // 64-character word of the bit-parallel search.
  const char* const letters[] = {"a", "b", "A"};
  const char* const marks[] = {"a", "b", "B", "_", "_", "__", "%", "%%"};
  auto fromPieces = [&](const auto& from, size_t n, size_t most) {
    std::string out;
    for (size_t k = rng() % (most + 1); k > 0; k--) out += from[rng() % n];
    return out;
  };
  auto longer = s->withConn(Context::background(), [&](Conn& c) -> Status {
    TOVANA_ASSIGN(Stmt st, c.prepare("SELECT ascii_like(?1, ?2), ?1 LIKE ?2"));
    for (int i = 0; i < 6000; i++) {
      const std::string text = fromPieces(letters, std::size(letters), 200);
      std::string pattern = fromPieces(marks, std::size(marks), 100);
      // Mostly a piece cut from the text itself, so that matches are common.
      if (i % 2 == 0 && !text.empty()) {
        const size_t at = rng() % text.size(), n = rng() % (text.size() - at + 1);
        std::string piece = text.substr(at, n);
        for (char& ch : piece) {
          if (rng() % 5 == 0) ch = '_';
        }
        pattern = (rng() % 2 ? "%" : "") + piece + (rng() % 2 ? "%" : "") + pattern.substr(0, rng() % 3);
      }
      st.bindAll(text, pattern);
      TOVANA_ASSIGN(bool row, st.step());
      EXPECT_TRUE(row);
      EXPECT_EQ(st.int64(0), st.int64(1)) << "ascii_like of [" << text << "] [" << pattern << "]";
      sqlite3_reset(st.raw());
      if (::testing::Test::HasFailure()) break;
    }
    return {};
  });
  ASSERT_TRUE(longer.ok()) << longer.error().text();
}

// A long text against a long pattern that almost matches it everywhere costs a few steps per
// character of the text (a matcher that tries each place in turn takes seconds on these).
TEST(Store, LikeCostsAFewStepsPerCharacterOfTheText) {
  TempDir dir;
  StorePtr s = mustOpen(dir.file("ws.db"), keyOf(11));
  ASSERT_TRUE(s);
  const std::string text(200000, 'a');
  std::string wild;
  for (int i = 0; i < 30; i++) wild += "a_";
  struct Case {
    std::string pattern;
    int64_t match;
  } cases[] = {{"%" + std::string(20000, 'a') + "b%", 0},
               {"%" + std::string(20000, 'a') + "%b%", 0},
               {"%" + wild + "b%", 0},
               {"%" + std::string(20000, 'a') + "%" + wild + "%", 1},
               {std::string(20000, '_') + "%" + std::string(20000, 'a'), 1}};
  auto r = s->withConn(Context::background(), [&](Conn& c) -> Status {
    for (const auto& cs : cases) {
      SCOPED_TRACE(cs.pattern.substr(0, 30));
      const uint64_t before = likeStepsForTesting();
      TOVANA_ASSIGN(int64_t got, c.queryInt("SELECT ascii_like(?, ?)", text, cs.pattern));
      EXPECT_EQ(got, cs.match);
      EXPECT_LT(likeStepsForTesting() - before, 8 * (text.size() + cs.pattern.size()));
    }
    return {};
  });
  ASSERT_TRUE(r.ok()) << r.error().text();
}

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

TEST(Store, CheckpointEmptiesTheLog) {
  TempDir dir;
  std::string path = dir.file("ws.db");
  StorePtr s = mustOpen(path, keyOf(9));
  ASSERT_TRUE(s);
  auto ctx = Context::background();
  ASSERT_TRUE(s->withConn(ctx, [](Conn& c) { return c.exec("CREATE TABLE t(v); INSERT INTO t VALUES(randomblob(9000))"); })
                  .ok());
  EXPECT_GT(readAll(path + "-wal").size(), 0u);
  ASSERT_TRUE(s->Checkpoint(ctx).ok());
  EXPECT_EQ(readAll(path + "-wal").size(), 0u);
}

TEST(Store, LogShrinksAfterACheckpointOnceWritingGoesOn) {
  TempDir dir;
  std::string path = dir.file("ws.db");
  StorePtr s = mustOpen(path, keyOf(9));
  ASSERT_TRUE(s);
  auto ctx = Context::background();
  // A small checkpoint threshold stands in for a long run of imports.
  ASSERT_TRUE(s->withConn(ctx, [](Conn& c) {
                 return c.exec("PRAGMA wal_autocheckpoint=64; CREATE TABLE t(v);"
                               "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<3000) "
                               "INSERT INTO t SELECT randomblob(4000) FROM n");
               }).ok());
  EXPECT_GT(readAll(path + "-wal").size(), 12u << 20);
  for (int i = 0; i < 3; i++) {
    ASSERT_TRUE(s->withConn(ctx, [](Conn& c) { return c.exec("INSERT INTO t VALUES(randomblob(100))"); }).ok());
  }
  EXPECT_LE(readAll(path + "-wal").size(), 4u << 20);
}

// The disk-full cases need a file system of their own, made with mount(2).
#ifndef _WIN32
// A file system of its own, a few MiB large, mounted for the test's lifetime (root only).
class SmallFileSystem {
 public:
  explicit SmallFileSystem(const std::string& dir, const char* size) : dir_(dir) {
    mounted_ = ::mount("tmpfs", dir.c_str(), "tmpfs", 0, (std::string("size=") + size + ",mode=0700").c_str()) == 0;
  }
  ~SmallFileSystem() {
    if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }

 private:
  std::string dir_;
  bool mounted_ = false;
};

TEST(Store, AFullDiskIsSurvivedOnceSpaceReturns) {
  TempDir dir;
  SmallFileSystem fs(dir.path(), "3m");
  if (!fs.mounted()) GTEST_SKIP() << "a small file system cannot be mounted here (needs root): " << strerror(errno);
  const std::string ballast = dir.file("ballast");
  writeAll(ballast, std::string(1 << 20, 'b'));
  const std::string path = dir.file("ws.db");
  auto ctx = Context::background();
  int64_t committed = 0;
  {
    StorePtr s = mustOpen(path, keyOf(9));
    ASSERT_TRUE(s);
    ASSERT_TRUE(s->withConn(ctx, [](Conn& c) { return c.exec("CREATE TABLE t(v)"); }).ok());
    Status last;
    for (int i = 0; i < 2000 && last.ok(); i++) {
      last = s->transaction(ctx, [](Conn& c) { return c.exec("INSERT INTO t VALUES(randomblob(3000))"); });
      if (last.ok()) committed++;
    }
    ASSERT_FALSE(last.ok()) << "the disk never filled";
    EXPECT_EQ(last.error().text(), "database or disk is full");
    ASSERT_GT(committed, 0);
    // Space comes back: writes work again on the same store, without a restart.
    ASSERT_EQ(::unlink(ballast.c_str()), 0);
    auto again = s->transaction(ctx, [](Conn& c) { return c.exec("INSERT INTO t VALUES(randomblob(3000))"); });
    ASSERT_TRUE(again.ok()) << again.error().text();
    committed++;
    ASSERT_TRUE(s->Close().ok());
  }
  StorePtr reopened = mustOpen(path, keyOf(9));
  ASSERT_TRUE(reopened);
  auto n = reopened->withConn(ctx, [](Conn& c) { return c.queryInt("SELECT COUNT(*) FROM t"); });
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, committed);
  EXPECT_TRUE(reopened->IntegrityCheck(ctx).ok());
}
#endif  // _WIN32

TEST(Store, LegacyPlainStore) {
  TempDir dir;
  auto ctx = Context::background();
  auto blank = OpenStore(ctx, " \t");
  ASSERT_FALSE(blank.ok());
  EXPECT_EQ(blank.error().text(), "desktop data directory is required");

  auto s = OpenStore(ctx, dir.file("data"));
  ASSERT_TRUE(s.ok()) << s.error().text();
  EXPECT_FALSE((*s)->encrypted());
  EXPECT_TRUE((*s)->encryptionKey().empty());
  auto settings = (*s)->withConn(ctx, [](Conn& c) -> Result<std::string> {
    TOVANA_ASSIGN(int64_t fk, c.queryInt("PRAGMA foreign_keys"));
    TOVANA_ASSIGN(Stmt st, c.prepare("PRAGMA journal_mode"));
    TOVANA_ASSIGN(bool row, st.step());
    return std::to_string(fk) + " " + (row ? st.text(0) : "");
  });
  ASSERT_TRUE(settings.ok());
  EXPECT_EQ(*settings, "1 wal");
  EXPECT_EQ(*(*s)->SchemaVersion(ctx), 3);
  ASSERT_TRUE((*s)->Close().ok());
  EXPECT_EQ(readAll(dir.file("data/tovana-desktop.sqlite3")).substr(0, 16), std::string("SQLite format 3\0", 16));
}

TEST(Store, IntegrityCheckReportsADamagedDatabase) {
  // A plain legacy file makes precise damage easy: overwrite a leaf page of a table's tree.
  TempDir dir;
  auto ctx = Context::background();
  std::string file = dir.file("data/tovana-desktop.sqlite3");
  int64_t page = 0;
  {
    auto s = OpenStore(ctx, dir.file("data"));
    ASSERT_TRUE(s.ok());
    auto r = (*s)->withConn(ctx, [](Conn& c) -> Result<int64_t> {
      TOVANA_TRY(c.exec("CREATE TABLE big(v TEXT); BEGIN"));
      for (int i = 0; i < 400; i++) TOVANA_TRY(c.run("INSERT INTO big VALUES(?)", std::string(200, 'a' + i % 26)));
      TOVANA_TRY(c.exec("COMMIT"));
      return c.queryInt("SELECT rootpage FROM sqlite_schema WHERE name = 'big'");
    });
    ASSERT_TRUE(r.ok()) << r.error().text();
    page = *r;
    ASSERT_TRUE((*s)->Close().ok());
  }
  // The root of a 400-row table is an interior page; damage the cell pointers of its children.
  std::string bytes = readAll(file);
  ASSERT_GT(bytes.size(), static_cast<size_t>(page + 3) * 4096);
  for (int64_t p = page; p < page + 3; p++) bytes.replace(static_cast<size_t>(p - 1) * 4096 + 8, 64, std::string(64, '\x7f'));
  tovana::testing::writeAll(file, bytes);

  auto s = OpenStore(ctx, dir.file("data"));
  ASSERT_TRUE(s.ok()) << s.error().text();
  auto check = (*s)->IntegrityCheck(ctx);
  ASSERT_FALSE(check.ok());
  EXPECT_EQ(check.error().text(), "desktop database integrity check failed");
}

}  // namespace
