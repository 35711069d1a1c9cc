/*
 * Exercises the voter domain layer: how registration numbers are normalised, the order and wording
 * of input checks, and how create, get and update store records, write audit entries and stay
 * inside one profile. Most tests run on the DomainTest fixture's store with its local context lc
 * and check rows through direct SQL counts. One test has an update read the stored voter inside
 * its transaction while another connection holds the write lock. Another, outside Windows, replays
 * a workspace upgrade on a tmpfs mount that is nearly out of space. The last pins the order of
 * keys in a voter's JSON.
 */
#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/mount.h>
#include <sys/statvfs.h>
#endif

#include <cerrno>
#include <cstring>
#include <thread>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "domain/voters.h"
#include "domain_fixture.h"

namespace tovana::domain {
namespace {

using testing::DomainTest;

// Any Unicode white space is trimmed from the ends, but inside the number only ASCII space, tab,
// line feed, carriage return and form feed are dropped. Upper-casing maps one character to one, so
// the lower-case digraph becomes its single upper-case letter and ß is not expanded.
TEST(NormalizeRegnum, TrimsRemovesAsciiSpaceAndUppercases) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {" ab 12-c ", "AB12-C"},
      {"A B 1 2", "AB12"},
      {"a\tb\nc\rd\fe", "ABCDE"},
      {"\u00a0\u3000ab12\u2003", "AB12"},  // Unicode white space trimmed at the ends
      {"a\u00a0b", "A\u00a0B"},              // but kept inside
      {"a\vb", "A\vB"},                      // vertical tab is not removed inside
      {"\u01c6x", "\u01c4X"},                // simple upper case of a digraph
      {"stra\u00dfe", "STRA\u00dfE"},        // no multi-letter expansion
      {" \t ", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(normalizeRegnum(c.in), c.want) << c.in;
}

// Each case edits a valid base record, and the first failing check decides the message: a blank
// number wins over bad names and age, names win over age, and age wins over dates. Lengths are
// counted in UTF-16 units, so 16,383 four-byte emoji are 65,532 bytes but only 32,766 units and
// pass, while 16,384 make 32,768 units and fail. Messages name the field by its JSON key, such as
// "tel".
TEST(CleanVoterInput, ChecksInOrderWithTheirMessages) {
  struct Case {
    const char* name;
    std::function<void(VoterInput&)> edit;
    const char* want;  // nullptr: accepted
  } cases[] = {
      {"blank number, nothing else", [](VoterInput& v) { v = VoterInput{}; v.Regnum = "  "; },
       "registration number is required"},
      {"number of Unicode spaces", [](VoterInput& v) { v.Regnum = "\u3000\u00a0"; }, "registration number is required"},
      {"number before names and age", [](VoterInput& v) { v.Regnum = ""; v.LastName = ""; v.Age = -1; },
       "registration number is required"},
      {"only a middle name", [](VoterInput& v) { v.LastName = " "; v.MiddleName = "Lee"; },
       "first name or last name is required"},
      {"names before age", [](VoterInput& v) { v.LastName = ""; v.Age = 200; }, "first name or last name is required"},
      {"first name alone", [](VoterInput& v) { v.LastName = ""; v.FirstName = "Ann"; }, nullptr},
      {"age -1", [](VoterInput& v) { v.Age = -1; }, "age must be between 0 and 130"},
      {"age 131", [](VoterInput& v) { v.Age = 131; }, "age must be between 0 and 130"},
      {"age before dates", [](VoterInput& v) { v.Age = 131; v.BirthDate = "x"; }, "age must be between 0 and 130"},
      {"age 0", [](VoterInput& v) { v.Age = 0; }, nullptr},
      {"age 130", [](VoterInput& v) { v.Age = 130; }, nullptr},
      {"30 February", [](VoterInput& v) { v.BirthDate = "2024-02-30"; }, "birth_date must use YYYY-MM-DD"},
      {"short date", [](VoterInput& v) { v.BirthDate = "2024-2-3"; }, "birth_date must use YYYY-MM-DD"},
      {"slashes", [](VoterInput& v) { v.BirthDate = "03/02/2024"; }, "birth_date must use YYYY-MM-DD"},
      {"month 13", [](VoterInput& v) { v.RegDate = "2023-13-01"; }, "reg_date must use YYYY-MM-DD"},
      {"leap day", [](VoterInput& v) { v.BirthDate = " 2024-02-29 "; }, nullptr},
      // A field holds at most what a workbook cell can: 32,767 UTF-16 units.
      {"longest street", [](VoterInput& v) { v.Street = std::string(32767, 's'); }, nullptr},
      {"street too long", [](VoterInput& v) { v.Street = std::string(32768, 's'); },
       "street must be at most 32767 characters"},
      {"number too long", [](VoterInput& v) { v.Regnum = std::string(40000, '7'); },
       "regnum must be at most 32767 characters"},
      {"long only as bytes", [](VoterInput& v) { for (int i = 0; i < 16383; ++i) v.Workplace += "\xF0\x9F\x98\x80"; },
       nullptr},
      {"emoji past the bound", [](VoterInput& v) { for (int i = 0; i < 16384; ++i) v.Telephone += "\xF0\x9F\x98\x80"; },
       "tel must be at most 32767 characters"},
  };
  for (const auto& c : cases) {
    VoterInput in;
    // The base record holds just a number and a last name, the least that passes; the first case
    // wipes it so that only a blank number remains.
    in.Regnum = "R1";
    in.LastName = "Doe";
    c.edit(in);
    auto r = cleanVoterInput(in);
    if (c.want == nullptr) {
      EXPECT_TRUE(r.ok()) << c.name << ": " << r.error().text();
    } else {
      ASSERT_FALSE(r.ok()) << c.name;
      EXPECT_EQ(r.error().text(), c.want) << c.name;
    }
  }

  // With both dates malformed either message is accepted, so the order of the two date checks is
  // left open.
  VoterInput both;
  both.Regnum = "R1";
  both.LastName = "Doe";
  both.RegDate = "2024-2-3";
  both.BirthDate = "2024-02-30";
  auto r = cleanVoterInput(both);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().text() == "reg_date must use YYYY-MM-DD" ||
              r.error().text() == "birth_date must use YYYY-MM-DD");
}

// Every non-date text column is padded with a no-break space and a tab, and cleaning must give
// back the bare key. A blank reg date becomes empty, and the birth date loses its em space and
// no-break space.
TEST(CleanVoterInput, TrimsEveryTextField) {
  VoterInput in;
  for (const auto& c : voterColumns) {
    // voterColumns maps each column to a member pointer, so this writes whichever field the column
    // names.
    if (c.text != nullptr && !c.isDate) in.*c.text = std::string("\u00a0 ") + c.jsonKey + " \t";
  }
  in.RegDate = " ";
  in.BirthDate = "\u2003 2001-03-04\u00a0";
  in.Age = 42;
  auto r = cleanVoterInput(in);
  ASSERT_TRUE(r.ok()) << r.error().text();
  for (const auto& c : voterColumns) {
    if (c.text != nullptr && !c.isDate) {
      EXPECT_EQ((*r).*c.text, c.jsonKey);
    }
  }
  EXPECT_EQ(r->RegDate, "");
  EXPECT_EQ(r->BirthDate, "2001-03-04");
  EXPECT_EQ(r->Age, 42);
}

// Created through the import source, the voter keeps its number as typed, trimmed only to "ab 12".
// The normalised form "AB12" is stored beside it and is what duplicates are matched on. Each
// spelling in the loop normalises to AB12 and is refused with errDuplicateRegnum, which leaves one
// voter and one audit row.
TEST_F(DomainTest, CreateStoresTrimmedNumberAndRefusesNormalisedDuplicates) {
  VoterInput in = voterInput(" ab 12 ");
  in.BirthDate = " ";
  Voter v = createVoter(in, kSourceImport);
  EXPECT_EQ(v.Regnum, "ab 12");
  EXPECT_EQ(v.BirthDate, "");
  EXPECT_TRUE(v.Active);
  EXPECT_FALSE(v.Marked);
  EXPECT_EQ(v.CreatedAt, v.UpdatedAt);
  EXPECT_EQ(count("SELECT COUNT(*) FROM voters WHERE regnum_normalized='AB12' AND profile_id='profile-local'"), 1);
  // The single audit row records the import source as xlsx_import, lists ["all"] as the changed
  // fields and names the fixture's admin-1 as the actor.
  EXPECT_EQ(count("SELECT COUNT(*) FROM audit_entries WHERE action='voter.created' AND entity_type='voter' AND "
                  "entity_id=? AND source='xlsx_import' AND changed_fields_json='[\"all\"]' AND "
                  "summary='Voter record created' AND actor_admin_id='admin-1'",
                  v.ID),
            1);

  for (const char* dup : {"AB12", "ab12", "A B 1 2"}) {
    auto r = CreateVoter(ctx, *store, lc, kSourceDesktop, voterInput(dup));
    ASSERT_FALSE(r.ok()) << dup;
    EXPECT_EQ(r.error().text(), "a voter with this registration number already exists");
    EXPECT_TRUE(r.error().is(errDuplicateRegnum));
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM voters"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM audit_entries"), 1);

  // Reading the voter back must give the very JSON that creation returned.
  auto got = GetVoter(ctx, *store, lc, v.ID);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(toJSON(*got).dump(), toJSON(v).dump());
}

// A voter of another profile gets the same "voter was not found" message as an unknown id.
TEST_F(DomainTest, GetVoterOnlyInTheLocalProfile) {
  Voter v = createVoter(voterInput("R1"));
  auto other = addForeignProfile();
  auto r = GetVoter(ctx, *store, other, v.ID);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "voter was not found");
  EXPECT_TRUE(GetVoter(ctx, *store, lc, "no-such-id").error().is(errVoterNotFound));
}

// Changed fields are listed by JSON key in byte order, so upper case sorts first: "dStreet"
// precedes "division" because 'S' (0x53) is below 'i' (0x69), and "street" precedes "street_capt".
TEST_F(DomainTest, UpdateOfAllFieldsListsThemInByteOrder) {
  Voter v = createVoter(voterInput("R1"));
  VoterInput in;
  for (const auto& c : voterColumns) {
    // Date columns get text here too, then valid dates below, since "new regDate" would be
    // refused.
    if (c.text != nullptr) in.*c.text = std::string("new ") + c.jsonKey;
  }
  in.RegDate = "2020-01-02";
  in.BirthDate = "1990-03-04";
  in.Age = 55;
  auto r = UpdateVoter(ctx, *store, lc, v.ID, kSourceDesktop, in);
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r->Regnum, "new regnum");
  EXPECT_EQ(r->CreatedAt, v.CreatedAt);
  EXPECT_GT(r->UpdatedAt, v.UpdatedAt);
  auto fields = store->withConn(ctx, [&](storage::Conn& c) -> Result<std::string> {
    TOVANA_ASSIGN(auto st, c.prepare("SELECT changed_fields_json FROM audit_entries WHERE action='voter.updated'"));
    TOVANA_ASSIGN(bool row, st.step());
    if (!row) return Error("no audit row");
    return st.text(0);
  });
  ASSERT_TRUE(fields.ok()) << fields.error().text();
  EXPECT_EQ(*fields,
            R"(["age","birthDate","dStreet","division","doc_type","firstName","gender","houseNo","lastName",)"
            R"("middleName","occupation","otherName","pa","regDate","regnum","street","street_capt","tel",)"
            R"("vote_pref","workplace","zone"])");
  // The new number "new regnum" loses its space and is upper-cased, which gives NEWREGNUM.
  EXPECT_EQ(count("SELECT COUNT(*) FROM voters WHERE regnum_normalized='NEWREGNUM'"), 1);
}

TEST_F(DomainTest, UpdateChangeListsAndNoOps) {
  VoterInput base = voterInput("ab 12", "Doe");
  base.FirstName = "Ann";
  base.Street = "Main";
  base.Age = 30;
  Voter v = createVoter(base);
  // Returns the changed-field list of the n-th update audit row by creation time, "none" when
  // there is no such row, or the error text.
  auto changedOf = [&](int64_t n) {
    auto r = store->withConn(ctx, [&](storage::Conn& c) -> Result<std::string> {
      TOVANA_ASSIGN(auto st, c.prepare("SELECT changed_fields_json FROM audit_entries WHERE action='voter.updated' "
                                       "ORDER BY created_at LIMIT 1 OFFSET ?"));
      st.bind(1, n);
      TOVANA_ASSIGN(bool row, st.step());
      return row ? st.text(0) : std::string("none");
    });
    return r.ok() ? *r : r.error().text();
  };

  // Blanks around identical values change nothing: no write, no audit row, same "updated_at".
  VoterInput padded = base;
  padded.Regnum = " ab 12\t";
  padded.FirstName = "\u00a0Ann ";
  auto same = UpdateVoter(ctx, *store, lc, v.ID, kSourceDesktop, padded);
  ASSERT_TRUE(same.ok()) << same.error().text();
  EXPECT_EQ(same->UpdatedAt, v.UpdatedAt);
  EXPECT_EQ(count("SELECT COUNT(*) FROM audit_entries WHERE action='voter.updated'"), 0);
  // Exactly one voter row still has equal timestamps, which shows the record was not rewritten.
  EXPECT_EQ(count("SELECT COUNT(*) FROM voters WHERE updated_at=created_at"), 1);

  // A case-only change of the number is a change of "regnum" alone.
  VoterInput upper = base;
  // Only the case differs, so the normalised number stays AB12. The stored number is still
  // compared as written, so it is reported as changed.
  upper.Regnum = "AB 12";
  ASSERT_TRUE(UpdateVoter(ctx, *store, lc, v.ID, kSourceDesktop, upper).ok());
  EXPECT_EQ(changedOf(0), R"(["regnum"])");
  EXPECT_EQ(count("SELECT COUNT(*) FROM voters WHERE regnum='AB 12' AND regnum_normalized='AB12'"), 1);

  VoterInput two = upper;
  two.FirstName = "Bea";
  two.Age = 31;
  // An update through the import source is audited as xlsx_import, with its two changed fields in
  // key order.
  ASSERT_TRUE(UpdateVoter(ctx, *store, lc, v.ID, kSourceImport, two).ok());
  EXPECT_EQ(changedOf(1), R"(["age","firstName"])");
  EXPECT_EQ(count("SELECT COUNT(*) FROM audit_entries WHERE action='voter.updated' AND source='xlsx_import'"), 1);

  // An update replaces the whole record: a left-out field is cleared.
  VoterInput cleared = two;
  cleared.Street = "";
  auto r = UpdateVoter(ctx, *store, lc, v.ID, kSourceDesktop, cleared);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->Street, "");
  EXPECT_EQ(changedOf(2), R"(["street"])");
}

TEST_F(DomainTest, UpdateFailures) {
  Voter a = createVoter(voterInput("A1"));
  createVoter(voterInput("B2"));

  // An unknown id fails only after the input passes: the same id with a blank number gets the
  // input message instead, so the checks run before the lookup.
  auto missing = UpdateVoter(ctx, *store, lc, "no-such-id", kSourceDesktop, voterInput("Z9"));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().text(), "voter was not found");
  auto invalid = UpdateVoter(ctx, *store, lc, "no-such-id", kSourceDesktop, voterInput(" "));
  ASSERT_FALSE(invalid.ok());
  EXPECT_EQ(invalid.error().text(), "registration number is required");

  // "b 2" normalises to B2, the other voter's number. The update is refused, and A1 keeps its
  // stored values with no audit row.
  auto dup = UpdateVoter(ctx, *store, lc, a.ID, kSourceDesktop, voterInput("b 2", "Other"));
  ASSERT_FALSE(dup.ok());
  EXPECT_EQ(dup.error().text(), "a voter with this registration number already exists");
  EXPECT_EQ(count("SELECT COUNT(*) FROM audit_entries WHERE action='voter.updated'"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM voters WHERE id=? AND last_name='Doe' AND regnum='A1'", a.ID), 1);

  // A voter of another profile cannot be updated and reads as not found.
  auto other = addForeignProfile();
  auto foreign = UpdateVoter(ctx, *store, other, a.ID, kSourceDesktop, voterInput("A1", "Changed"));
  ASSERT_FALSE(foreign.ok());
  EXPECT_EQ(foreign.error().text(), "voter was not found");
}

// A writer on another connection (another desk, or an import) holds the write lock with a change
// of its own. An edit that reads the stored voter before its transaction would see the old first
// name, decide nothing changed and skip its write; reading inside the transaction sees the other
// desk's commit and records the edit.
TEST_F(DomainTest, UpdateComparesAgainstTheCommittedVoter) {
  VoterInput base = voterInput("R1");
  base.FirstName = "Ann";
  Voter v = createVoter(base);

  // A second store on the same file and key stands in for the other desk; BEGIN IMMEDIATE takes
  // the write lock before that desk makes its change.
  auto second = storage::openExistingEncryptedStore(ctx, dir.file("workspace.db"), key());
  ASSERT_TRUE(second.ok()) << second.error().text();
  auto lease = (*second)->lease(ctx);
  ASSERT_TRUE(lease.ok());
  ASSERT_TRUE(lease->conn().exec("BEGIN IMMEDIATE").ok());
  ASSERT_TRUE(lease->conn().run("UPDATE voters SET first_name='Bea' WHERE id=?", v.ID).ok());

  // edited starts as an error, so a thread that never assigns it shows up as "not run".
  Result<Voter> edited = Error("not run");
  // The update runs on its own thread because it must wait for the lock held here; the pause gives
  // it time to start before the commit.
  std::thread desk([&] { edited = UpdateVoter(ctx, *store, lc, v.ID, kSourceDesktop, base); });
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  ASSERT_TRUE(lease->conn().exec("COMMIT").ok());
  desk.join();

  ASSERT_TRUE(edited.ok()) << edited.error().text();
  // The desk's "Ann" replaces the committed "Bea". The audit row lists firstName, which only
  // happens if the comparison saw Bea.
  EXPECT_EQ(edited->FirstName, "Ann");
  EXPECT_EQ(count("SELECT COUNT(*) FROM voters WHERE id=? AND first_name='Ann'", v.ID), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM audit_entries WHERE action='voter.updated' AND "
                  "changed_fields_json='[\"firstName\"]'"),
            1);
}

// The disk-full case needs a file system of its own, made with mount(2).
#ifndef _WIN32
// An upgrade on a nearly full disk: the first open after it lets go of the search state an older
// build kept in the workspace (secure delete writes every freed page into the log), and the desk
// then types in voters. However little room is left, the session needs no more of it than its own
// writes: it accepts at least as many voters as the same register without that state. The
// workspace lies on a small file system of its own (root only), with 2 to 8 MiB left.
TEST(UpgradeOnANearlyFullDisk, TheDeskKeepsWritingAfterTheOldSearchStateGoes) {
  // A random database key and a temp dir in which the two workspace images are built before each
  // is copied onto a small file system.
  const Context ctx = Context::background();
  SecureBytes key(storage::kDatabaseKeySize);
  ASSERT_TRUE(randomBytes(key.data(), key.size()).ok());
  tovana::testing::TempDir built;
  const std::string path = built.file("workspace.db");
  // Each call opens the store at path, runs one script in a single transaction and closes the
  // store, so the next read of the file holds the result.
  auto write = [&](const char* sql) {
    auto s = storage::openEncryptedStore(ctx, path, key);
    ASSERT_TRUE(s.ok()) << s.error().text();
    auto w = (*s)->transaction(ctx, [&](storage::Conn& c) { return c.exec(sql); });
    ASSERT_TRUE(w.ok()) << w.error().text();
    ASSERT_TRUE((*s)->Close().ok());
  };
  // A register of 20,000 voters, then the same with the state the older build kept beside it.
  write(R"SQL(
INSERT INTO installations(id, telemetry_preference, setup_complete, created_at, updated_at)
  VALUES('inst-1', 'disabled', 1, '2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z');
INSERT INTO profiles(id, installation_id, kind, name, organization, active, created_at)
  VALUES('profile-local', 'inst-1', 'local', 'Local office', 'County', 1, '2026-01-01T00:00:00Z');
INSERT INTO administrators(id, profile_id, name, email, password_hash, created_at)
  VALUES('admin-1', 'profile-local', 'Head Clerk', 'clerk@example.org', 'unused', '2026-01-01T00:00:00Z');
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 20000)
INSERT INTO voters(id, profile_id, regnum, regnum_normalized, pa, division, last_name, first_name, middle_name,
                   street, house_no, zone, gender, birth_date, created_at, updated_at)
  SELECT printf('%08x-0000-4000-8000-%012x', i, i), 'profile-local', printf('R%06d', i), printf('R%06d', i),
         printf('PA-%02d', i % 40), 'North', 'Lastname' || hex(randomblob(3)), 'Firstname' || hex(randomblob(2)),
         'Middle' || hex(randomblob(2)), 'Street of the ' || hex(randomblob(4)), i % 300, printf('Z%d', i % 9),
         CASE i % 2 WHEN 0 THEN 'F' ELSE 'M' END, '1980-05-17', '2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z'
  FROM n;
)SQL");
  // A snapshot of the register alone, the baseline that the upgraded file is compared with.
  const std::string plain = tovana::testing::readAll(path);
  write(R"SQL(
CREATE TABLE voter_search_state (version INTEGER NOT NULL);
INSERT INTO voter_search_state VALUES(1);
CREATE TABLE voter_search (
  id TEXT PRIMARY KEY, profile_id TEXT NOT NULL, active INTEGER NOT NULL, last_name TEXT NOT NULL,
  first_name TEXT NOT NULL, regnum_normalized TEXT NOT NULL, pa TEXT NOT NULL, zone TEXT NOT NULL,
  gender TEXT NOT NULL, vote_preference TEXT NOT NULL, birth_date TEXT NOT NULL, search BLOB NOT NULL
) WITHOUT ROWID;
CREATE TABLE voter_search_queue (id TEXT PRIMARY KEY) WITHOUT ROWID;
CREATE TRIGGER voter_search_inserted AFTER INSERT ON voters BEGIN
  INSERT OR IGNORE INTO voter_search_queue(id) VALUES(new.id);
END;
INSERT INTO voter_search
  SELECT id, profile_id, active, last_name, first_name, regnum_normalized, pa, zone, gender, vote_preference,
         birth_date, search_text(regnum, first_name, middle_name, last_name, other_name, street)
  FROM voters;
)SQL");
  const std::string upgraded = tovana::testing::readAll(path);
  // The old search state must add more than 4u << 20 = 4,194,304 bytes, so that dropping it
  // involves megabytes of freed pages.
  ASSERT_GT(upgraded.size(), plain.size() + (4u << 20)) << "the old state should take megabytes";

  // The voters of 40 typed in at the desk that a session on `files` accepts with `freeMiB` left.
  const storage::LocalContext lc{"profile-local", "admin-1"};
  // Returns the number of voters accepted. It returns -1 when tmpfs cannot be mounted, -2 when
  // free space cannot be measured or is already no more than asked for, and -3 when the store will
  // not open. refusal keeps the first error text.
  auto accepted = [&](const std::string& files, int freeMiB, std::string* refusal) -> int {
    tovana::testing::TempDir disk;
    if (::mount("tmpfs", disk.path().c_str(), "tmpfs", 0, "size=96m,mode=0700") != 0) {
      *refusal = strerror(errno);
      return -1;
    }
    // Unmounting in a destructor covers every return path, and MNT_DETACH lets the mount go even
    // if a file on it is still open.
    struct Unmount {
      std::string path;
      ~Unmount() { ::umount2(path.c_str(), MNT_DETACH); }
    } unmount{disk.path()};
    const std::string db = disk.file("workspace.db");
    tovana::testing::writeAll(db, files);
    // Ballast takes all but the room the case leaves.
    struct statvfs fs {};
    if (::statvfs(disk.path().c_str(), &fs) != 0) return -2;
    // Space free to the caller is f_bavail blocks of f_frsize bytes. With freeMiB 2, left is 2 <<
    // 20 = 2,097,152 bytes, and the ballast file takes everything above that.
    const uint64_t room = static_cast<uint64_t>(fs.f_bavail) * fs.f_frsize;
    const uint64_t left = static_cast<uint64_t>(freeMiB) << 20;
    if (room <= left) return -2;
    tovana::testing::writeAll(disk.file("ballast"), std::string(room - left, 'b'));
    // This is the first open after the upgrade, the one that lets go of the old state, so its
    // writes come out of the same small room.
    auto s = storage::openEncryptedStore(ctx, db, key);
    if (!s.ok()) {
      *refusal = s.error().text();
      return -3;
    }
    int n = 0;
    for (int i = 0; i < 40; i++) {
      VoterInput in;
      in.Regnum = fmt::format("NEW-{:03}", i);
      in.LastName = "Typed In";
      in.FirstName = "Desk";
      in.Street = "Harbour Road";
      auto v = CreateVoter(ctx, **s, lc, kSourceDesktop, in);
      // A refusal does not stop the loop; only the first refusal's text is kept for the failure
      // message.
      if (v.ok()) {
        n++;
      } else if (refusal->empty()) {
        *refusal = v.error().text();
      }
    }
    (void)(*s)->Close();
    return n;
  };
  // Each amount of free space is tried twice, once with the plain register and once with the
  // upgraded file. A result of -1 means mounting needs root, so the test is skipped. The plain run
  // must accept at least one voter to serve as a baseline.
  for (int freeMiB = 2; freeMiB <= 8; freeMiB++) {
    SCOPED_TRACE(fmt::format("{} MiB free", freeMiB));
    std::string refusal;
    const int own = accepted(plain, freeMiB, &refusal);
    if (own == -1) GTEST_SKIP() << "a small file system cannot be mounted here (needs root): " << refusal;
    ASSERT_GT(own, 0) << refusal;
    refusal.clear();
    const int afterUpgrade = accepted(upgraded, freeMiB, &refusal);
    // The upgraded workspace must accept no fewer voters than the plain one given the same room.
    EXPECT_GE(afterUpgrade, own) << "first refusal: " << refusal;
    std::printf("%d MiB free: %d of 40 voters accepted after the upgrade, %d without the old state\n", freeMiB,
                afterUpgrade, own);
  }
}
#endif  // _WIN32

// Keys come out as id, then each column's JSON key in voterColumns order, then active, marked,
// created_at and updated_at. ordered_json keeps insertion order, so this checks the order the
// serialiser writes. Age stays a number, and an unset field is an empty string.
TEST(VoterJSON, KeysInColumnOrder) {
  Voter v;
  v.ID = "id-1";
  v.Regnum = "R1";
  v.Age = 7;
  const nlohmann::ordered_json j = toJSON(v);
  std::vector<std::string> keys;
  for (const auto& [k, val] : j.items()) keys.push_back(k);
  std::vector<std::string> want = {"id"};
  for (const auto& c : voterColumns) want.emplace_back(c.jsonKey);
  for (const char* k : {"active", "marked", "created_at", "updated_at"}) want.emplace_back(k);
  EXPECT_EQ(keys, want);
  EXPECT_EQ(j["age"], 7);
  EXPECT_EQ(j["dStreet"], "");
}

}  // namespace
}  // namespace tovana::domain
