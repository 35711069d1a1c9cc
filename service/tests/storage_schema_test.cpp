/*
 * Tests the database schema behind the encrypted store. A new database gets every table, index and
 * three version rows. An older database, written straight through SQLite with only versions 1 and
 * 2, is migrated to version 3. A migration that meets a column already present fails and leaves
 * the file as it was. The constraint and cascade tests both start from the rows in kSeed, run them
 * through withConn, and then check which statements the schema refuses and which rows a delete
 * takes along.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>
#include <vector>

#include "common/secure_bytes.h"
#include "common/timefmt.h"
#include "storage/schema.h"
#include "storage/store.h"
#include "storage/xts_vfs.h"
#include "support/test_support.h"

using namespace tovana;
using namespace tovana::storage;
using tovana::testing::readAll;
using tovana::testing::TempDir;

namespace {

// Builds a repeatable 64-byte key so a test can reopen its database with the same key. Byte i is
// seed*13+i cut to 8 bits, so seed 1 gives 13, 14, 15 and so on, and each seed used here gives a
// different key.
SecureBytes keyOf(uint8_t seed) {
  SecureBytes k(64);
  for (size_t i = 0; i < k.size(); i++) k[i] = static_cast<uint8_t>(seed * 13 + i);
  return k;
}

// Runs a query on a store connection and returns the first column of every row as text, in row
// order. A failure is recorded as a test failure and yields an empty vector, so the caller's
// comparison fails instead of dereferencing a failed result.
std::vector<std::string> column(Store& s, const std::string& sql) {
  auto r = s.withConn(Context::background(), [&](Conn& c) -> Result<std::vector<std::string>> {
    TOVANA_ASSIGN(Stmt st, c.prepare(sql));
    std::vector<std::string> out;
    // Steps until the statement reports no further row; a step error leaves the lambda through
    // TOVANA_ASSIGN as a failed result.
    for (;;) {
      TOVANA_ASSIGN(bool row, st.step());
      if (!row) return out;
      out.push_back(st.text(0));
    }
  });
  EXPECT_TRUE(r.ok()) << r.error().text();
  return r.ok() ? *r : std::vector<std::string>{};
}

// A database written by an older release: schema versions 1 and 2 only, in WAL mode like every
// database of this system, with one profile.
void writeVersion2Database(const std::string& path, const SecureBytes& key, const char* extra = "") {
  // The file is opened through the XTS VFS by name, so that VFS must be registered before
  // sqlite3_open_v2.
  ASSERT_TRUE(registerXtsVfs().ok());
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, kXtsVfsName), SQLITE_OK);
  std::string hex = hexEncode(key.data(), key.size());
  char name[] = "hexkey";
  char* args[3] = {nullptr, name, hex.data()};
  ASSERT_EQ(sqlite3_file_control(db, "main", SQLITE_FCNTL_PRAGMA, args), SQLITE_OK);
  sqlite3_free(args[0]);
  // Applies schema texts 1 and 2, each followed by its version row with a fixed time, then one
  // installation and one profile; extra runs last so a test can alter the finished old schema.
  std::string sql = std::string("PRAGMA journal_mode=WAL; PRAGMA foreign_keys=ON;") + kSchemaText1 +
                    "INSERT INTO schema_migrations VALUES(1, '2025-01-01T00:00:00Z');" + kSchemaText2 +
                    "INSERT INTO schema_migrations VALUES(2, '2025-01-01T00:00:01Z');"
                    "INSERT INTO installations VALUES('i1', 'undecided', 1, 'c', 'u');"
                    "INSERT INTO profiles(id, installation_id, kind, name, organization, active, created_at)"
                    " VALUES('p1', 'i1', 'local', 'Office', 'Org', 1, 'c');" +
                    extra;
  char* err = nullptr;
  ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err), SQLITE_OK) << err;
  // The connection is closed so the store under test opens the file on its own.
  ASSERT_EQ(sqlite3_close(db), SQLITE_OK);
}

TEST(Schema, NewDatabaseHasEveryTableIndexAndVersion) {
  TempDir dir;
  std::string path = dir.file("ws.db");
  auto s = openEncryptedStore(Context::background(), path, keyOf(1));
  ASSERT_TRUE(s.ok()) << s.error().text();
  EXPECT_EQ(column(**s, "SELECT name FROM sqlite_schema WHERE type = 'table' ORDER BY name"),
            (std::vector<std::string>{"administrators", "audit_changes", "audit_entries", "election_voter_status",
                                      "elections", "import_issues", "import_jobs", "installations", "profiles",
                                      "schema_migrations", "setup_requests", "telemetry_events", "vote_events",
                                      "voters"}));
  EXPECT_EQ(column(**s,
                   "SELECT name FROM sqlite_schema WHERE type = 'index' AND name NOT LIKE 'sqlite_autoindex%' "
                   "ORDER BY name"),
            (std::vector<std::string>{"audit_entries_lookup", "election_status_marked", "elections_one_active",
                                      "import_issues_job", "import_jobs_started", "profiles_cloud_url",
                                      "profiles_one_active", "telemetry_events_queue", "vote_events_election",
                                      "voters_birth_date", "voters_names", "voters_pa", "voters_preference",
                                      "voters_zone"}));
  // The column with the highest cid is the latest one added, so launch_path there shows that
  // migration 3 also runs on a new database.
  EXPECT_EQ(column(**s, "SELECT name FROM pragma_table_info('profiles') ORDER BY cid DESC LIMIT 1"),
            std::vector<std::string>{"launch_path"});
  auto rows = column(**s, "SELECT version || ' ' || applied_at FROM schema_migrations ORDER BY version");
  // Each row reads as a version digit, a space and the applied time, so the first two characters
  // give the version and the rest must parse as a timestamp.
  ASSERT_EQ(rows.size(), 3u);
  for (int v = 0; v < 3; v++) {
    EXPECT_EQ(rows[v].substr(0, 2), std::to_string(v + 1) + " ");
    EXPECT_TRUE(parseTimestamp(rows[v].substr(2)).has_value()) << rows[v];
  }
  ASSERT_TRUE((*s)->Close().ok());

  // Reopening changes nothing: the same rows with their first times.
  auto again = openEncryptedStore(Context::background(), path, keyOf(1));
  ASSERT_TRUE(again.ok());
  // Equal rows show that reopening adds no version row and rewrites no applied time.
  EXPECT_EQ(column(**again, "SELECT version || ' ' || applied_at FROM schema_migrations ORDER BY version"), rows);
}

TEST(Schema, Version2DatabaseGainsTheLaunchPathColumn) {
  TempDir dir;
  std::string path = dir.file("old.db");
  writeVersion2Database(path, keyOf(2));
  auto s = openEncryptedStore(Context::background(), path, keyOf(2));
  ASSERT_TRUE(s.ok()) << s.error().text();
  // The version 1 and 2 rows keep the times written by writeVersion2Database, so migrating leaves
  // earlier history untouched.
  EXPECT_EQ(column(**s, "SELECT version || ' ' || applied_at FROM schema_migrations WHERE version < 3 ORDER BY version"),
            (std::vector<std::string>{"1 2025-01-01T00:00:00Z", "2 2025-01-01T00:00:01Z"}));
  EXPECT_EQ(column(**s, "SELECT count(*) FROM schema_migrations WHERE version = 3"), std::vector<std::string>{"1"});
  // The profile written before launch_path existed reads back with an empty launch_path once the
  // column is added.
  EXPECT_EQ(column(**s, "SELECT id || '=' || launch_path FROM profiles"), std::vector<std::string>{"p1="});
}

TEST(Schema, ColumnWithoutItsVersionRowFailsAndChangesNothing) {
  TempDir dir;
  std::string path = dir.file("odd.db");
  // The extra ALTER adds launch_path while no version 3 row exists, so migration 3 meets a column
  // that is already there.
  writeVersion2Database(path, keyOf(3), "ALTER TABLE profiles ADD COLUMN launch_path TEXT NOT NULL DEFAULT '';");
  // The raw file bytes are captured so the test can show that the failed open wrote nothing.
  std::string before = readAll(path);
  auto s = openEncryptedStore(Context::background(), path, keyOf(3));
  ASSERT_FALSE(s.ok());
  // The error names the migration phase and keeps SQLite's own message.
  EXPECT_EQ(s.error().text(), "apply phase 3 schema migration: duplicate column name: launch_path");
  EXPECT_EQ(readAll(path), before);
}

// Rows that every constraint case starts from: two installations, profile p1 (active, local)
// with administrator a1, voter v1, an import job with an issue, an active election with a marking
// and a vote event, an audit entry and a telemetry event; profile p2 holds a cloud address.
const char* kSeed = R"SQL(
INSERT INTO installations VALUES('i1', 'undecided', 1, 'c', 'u'), ('i2', 'enabled', 1, 'c', 'u');
INSERT INTO profiles(id, installation_id, kind, name, organization, cloud_url, active, created_at) VALUES
  ('p1', 'i1', 'local', 'Office', 'Org', '', 1, 'c'),
  ('p2', 'i1', 'cloud', 'Cloud', 'Org', 'https://a.example', 0, 'c'),
  ('p3', 'i2', 'local', 'Other', 'Org', '', 0, 'c');
INSERT INTO administrators(id, profile_id, name, email, password_hash, created_at) VALUES
  ('a1', 'p1', 'Ann', 'ann@example.org', 'h', 'c'),
  ('a9', 'p2', 'Spare', 'spare@example.org', 'h', 'c');
INSERT INTO voters(id, profile_id, regnum, regnum_normalized, created_at, updated_at) VALUES ('v1', 'p1', 'R1', 'r1', 'c', 'u');
INSERT INTO import_jobs(id, profile_id, actor_admin_id, filename, mode, strategy, status, started_at)
  VALUES ('j1', 'p1', 'a1', 'f.xlsx', 'master', 'skip', 'completed', 's');
INSERT INTO import_issues(id, import_job_id, row_number, severity, message) VALUES ('x1', 'j1', 2, 'error', 'm');
INSERT INTO elections VALUES ('e1', 'p1', 'General', '2026-01-01', 'active', 'a1', 'c', 'u');
INSERT INTO election_voter_status(election_id, voter_id, marked_at, marked_by) VALUES ('e1', 'v1', 'm', 'a1');
INSERT INTO vote_events(id, election_id, voter_id, actor_admin_id, action, occurred_at) VALUES ('ve1', 'e1', 'v1', 'a1', 'marked', 'o');
INSERT INTO audit_entries(id, profile_id, actor_admin_id, action, entity_type, entity_id, summary, created_at)
  VALUES ('au1', 'p1', 'a1', 'create', 'voter', 'v1', 's', 'c');
INSERT INTO telemetry_events(id, installation_id, name, properties_json, created_at, expires_at) VALUES ('t1', 'i1', 'n', '{}', 'c', 'e');
)SQL";

TEST(Schema, ConstraintsHold) {
  TempDir dir;
  auto s = openEncryptedStore(Context::background(), dir.file("ws.db"), keyOf(4));
  ASSERT_TRUE(s.ok()) << s.error().text();
  auto ctx = Context::background();
  // The seed runs once, and each case below is rolled back, so every case sees exactly these rows.
  ASSERT_TRUE((*s)->withConn(ctx, [](Conn& c) { return c.exec(kSeed); }).ok());

  // Each case is one statement and whether the schema must refuse it. Several refused cases sit
  // beside an allowed one that marks the rule's limit: one active election per profile, yet active
  // elections in two profiles are allowed.
  struct Case {
    const char* name;
    const char* sql;
    bool refused;
  } cases[] = {
      {"second active profile",
       "INSERT INTO profiles(id, installation_id, kind, name, organization, active, created_at)"
       " VALUES('p4', 'i1', 'local', 'n', 'o', 1, 'c')",
       true},
      {"cloud address used twice",
       "INSERT INTO profiles(id, installation_id, kind, name, organization, cloud_url, created_at)"
       " VALUES('p4', 'i1', 'cloud', 'n', 'o', 'https://a.example', 'c')",
       true},
      {"any number of profiles without an address",
       "INSERT INTO profiles(id, installation_id, kind, name, organization, created_at)"
       " VALUES('p4', 'i1', 'local', 'n', 'o', 'c'), ('p5', 'i1', 'local', 'n', 'o', 'c')",
       false},
      {"profile kind outside the list",
       "INSERT INTO profiles(id, installation_id, kind, name, organization, created_at)"
       " VALUES('p4', 'i1', 'remote', 'n', 'o', 'c')",
       true},
      {"telemetry preference outside the list", "UPDATE installations SET telemetry_preference = 'maybe'", true},
      {"second active election in one profile",
       "INSERT INTO elections VALUES ('e2', 'p1', 'Again', '2026-02-01', 'active', 'a1', 'c', 'u')", true},
      {"active elections in two profiles",
       "INSERT INTO elections VALUES ('e2', 'p2', 'Other', '2026-02-01', 'active', 'a1', 'c', 'u')", false},
      {"draft beside the active election",
       "INSERT INTO elections VALUES ('e2', 'p1', 'Later', '2026-03-01', 'draft', 'a1', 'c', 'u')", false},
      {"e-mail differing only in letter case",
       "INSERT INTO administrators(id, profile_id, name, email, password_hash, created_at)"
       " VALUES('a2', 'p1', 'Bob', 'ANN@Example.org', 'h', 'c')",
       true},
      {"same e-mail in another profile",
       "INSERT INTO administrators(id, profile_id, name, email, password_hash, created_at)"
       " VALUES('a2', 'p3', 'Bob', 'ann@example.org', 'h', 'c')",
       false},
      {"profile of a missing installation",
       "INSERT INTO profiles(id, installation_id, kind, name, organization, created_at)"
       " VALUES('p4', 'nope', 'local', 'n', 'o', 'c')",
       true},
      {"one marking per voter and election",
       "INSERT INTO election_voter_status(election_id, voter_id, marked_at, marked_by) VALUES ('e1', 'v1', 'm2', 'a1')",
       true},
      {"one register number per profile",
       "INSERT INTO voters(id, profile_id, regnum, regnum_normalized, created_at, updated_at)"
       " VALUES ('v2', 'p1', 'R-1', 'r1', 'c', 'u')",
       true},
      // An administrator that history refers to cannot go; one that nothing refers to can.
      {"administrator of an import job", "UPDATE import_jobs SET actor_admin_id = 'a9'; DELETE FROM administrators WHERE id = 'a9'", true},
      {"administrator of an election", "UPDATE elections SET created_by = 'a9'; DELETE FROM administrators WHERE id = 'a9'", true},
      {"administrator of a marking", "UPDATE election_voter_status SET marked_by = 'a9'; DELETE FROM administrators WHERE id = 'a9'", true},
      {"administrator of a vote event", "UPDATE vote_events SET actor_admin_id = 'a9'; DELETE FROM administrators WHERE id = 'a9'", true},
      {"administrator of an audit entry", "UPDATE audit_entries SET actor_admin_id = 'a9'; DELETE FROM administrators WHERE id = 'a9'", true},
      {"administrator without history", "DELETE FROM administrators WHERE id = 'a9'", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case runs inside a savepoint that is rolled back and released whether or not its
    // statement failed, so no case's writes reach the next case. The statement's own status is
    // returned after the rollback.
    auto r = (*s)->withConn(ctx, [&](Conn& conn) -> Status {
      TOVANA_TRY(conn.exec("SAVEPOINT one_case"));
      Status st = conn.exec(c.sql);
      TOVANA_TRY(conn.exec("ROLLBACK TO one_case; RELEASE one_case"));
      return st;
    });
    // A case passes when its failure matches refused. Every refusal must also be a constraint
    // error, so a mistyped statement cannot pass as a refusal.
    EXPECT_EQ(!r.ok(), c.refused) << (r.ok() ? "" : r.error().text());
    if (!r.ok()) {
      EXPECT_TRUE(r.error().is(errSqlConstraint)) << r.error().text();
    }
  }
}

TEST(Schema, DeletesCascade) {
  TempDir dir;
  auto s = openEncryptedStore(Context::background(), dir.file("ws.db"), keyOf(5));
  ASSERT_TRUE(s.ok()) << s.error().text();
  auto ctx = Context::background();
  ASSERT_TRUE((*s)->withConn(ctx, [](Conn& c) { return c.exec(kSeed); }).ok());
  // Builds one text value from the counts of rows that depend on p1. The administrator count is
  // limited to p1 because a9 belongs to p2 and must survive the first delete.
  const std::string counts =
      "SELECT (SELECT count(*) FROM administrators WHERE profile_id = 'p1') || ' ' || (SELECT count(*) FROM voters)"
      " || ' ' || (SELECT count(*) FROM import_jobs) || ' ' || (SELECT count(*) FROM import_issues)"
      " || ' ' || (SELECT count(*) FROM elections) || ' ' || (SELECT count(*) FROM election_voter_status)"
      " || ' ' || (SELECT count(*) FROM vote_events) || ' ' || (SELECT count(*) FROM audit_entries)";
  EXPECT_EQ(column(**s, counts), std::vector<std::string>{"1 1 1 1 1 1 1 1"});
  ASSERT_TRUE((*s)->withConn(ctx, [](Conn& c) { return c.exec("DELETE FROM profiles WHERE id = 'p1'"); }).ok());
  // Deleting the profile takes every dependent row with it, including rows that also refer to
  // administrator a1.
  EXPECT_EQ(column(**s, counts), std::vector<std::string>{"0 0 0 0 0 0 0 0"});

  // Deleting installation i1 removes p2 with its administrator a9 and the telemetry event t1; p3
  // belongs to i2 and stays.
  ASSERT_TRUE((*s)->withConn(ctx, [](Conn& c) { return c.exec("DELETE FROM installations WHERE id = 'i1'"); }).ok());
  EXPECT_EQ(column(**s, "SELECT group_concat(id) FROM profiles"), std::vector<std::string>{"p3"});
  EXPECT_EQ(column(**s, "SELECT count(*) FROM telemetry_events"), std::vector<std::string>{"0"});
  EXPECT_EQ(column(**s, "SELECT count(*) FROM administrators"), std::vector<std::string>{"0"});
}

}  // namespace
