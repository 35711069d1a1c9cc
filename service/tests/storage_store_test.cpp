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
#include "storage/store.h"
#include "storage_store_fixture.h"
#include "support/test_support.h"

using namespace tovana;
using namespace tovana::storage;
using tovana::testing::readAll;
using tovana::testing::writeAll;
using tovana::testing::keyOf;
using tovana::testing::mustOpen;
using tovana::testing::TempDir;
using tovana::testing::waitUntil;

namespace {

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
