#include <gtest/gtest.h>

#include <thread>

#include <nlohmann/json.hpp>

#include "domain/voters.h"
#include "domain_fixture.h"

namespace tovana::domain {
namespace {

using testing::DomainTest;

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

TEST(CleanVoterInput, TrimsEveryTextField) {
  VoterInput in;
  for (const auto& c : voterColumns) {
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

  auto got = GetVoter(ctx, *store, lc, v.ID);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(toJSON(*got).dump(), toJSON(v).dump());
}

TEST_F(DomainTest, GetVoterOnlyInTheLocalProfile) {
  Voter v = createVoter(voterInput("R1"));
  auto other = addForeignProfile();
  auto r = GetVoter(ctx, *store, other, v.ID);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "voter was not found");
  EXPECT_TRUE(GetVoter(ctx, *store, lc, "no-such-id").error().is(errVoterNotFound));
}

TEST_F(DomainTest, UpdateOfAllFieldsListsThemInByteOrder) {
  Voter v = createVoter(voterInput("R1"));
  VoterInput in;
  for (const auto& c : voterColumns) {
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
  EXPECT_EQ(count("SELECT COUNT(*) FROM voters WHERE regnum_normalized='NEWREGNUM'"), 1);
}

TEST_F(DomainTest, UpdateChangeListsAndNoOps) {
  VoterInput base = voterInput("ab 12", "Doe");
  base.FirstName = "Ann";
  base.Street = "Main";
  base.Age = 30;
  Voter v = createVoter(base);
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
  EXPECT_EQ(count("SELECT COUNT(*) FROM voters WHERE updated_at=created_at"), 1);

  // A case-only change of the number is a change of "regnum" alone.
  VoterInput upper = base;
  upper.Regnum = "AB 12";
  ASSERT_TRUE(UpdateVoter(ctx, *store, lc, v.ID, kSourceDesktop, upper).ok());
  EXPECT_EQ(changedOf(0), R"(["regnum"])");
  EXPECT_EQ(count("SELECT COUNT(*) FROM voters WHERE regnum='AB 12' AND regnum_normalized='AB12'"), 1);

  VoterInput two = upper;
  two.FirstName = "Bea";
  two.Age = 31;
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

  auto missing = UpdateVoter(ctx, *store, lc, "no-such-id", kSourceDesktop, voterInput("Z9"));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().text(), "voter was not found");
  auto invalid = UpdateVoter(ctx, *store, lc, "no-such-id", kSourceDesktop, voterInput(" "));
  ASSERT_FALSE(invalid.ok());
  EXPECT_EQ(invalid.error().text(), "registration number is required");

  auto dup = UpdateVoter(ctx, *store, lc, a.ID, kSourceDesktop, voterInput("b 2", "Other"));
  ASSERT_FALSE(dup.ok());
  EXPECT_EQ(dup.error().text(), "a voter with this registration number already exists");
  EXPECT_EQ(count("SELECT COUNT(*) FROM audit_entries WHERE action='voter.updated'"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM voters WHERE id=? AND last_name='Doe' AND regnum='A1'", a.ID), 1);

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

  auto second = storage::openExistingEncryptedStore(ctx, dir.file("workspace.db"), key());
  ASSERT_TRUE(second.ok()) << second.error().text();
  auto lease = (*second)->lease(ctx);
  ASSERT_TRUE(lease.ok());
  ASSERT_TRUE(lease->conn().exec("BEGIN IMMEDIATE").ok());
  ASSERT_TRUE(lease->conn().run("UPDATE voters SET first_name='Bea' WHERE id=?", v.ID).ok());

  Result<Voter> edited = Error("not run");
  std::thread desk([&] { edited = UpdateVoter(ctx, *store, lc, v.ID, kSourceDesktop, base); });
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  ASSERT_TRUE(lease->conn().exec("COMMIT").ok());
  desk.join();

  ASSERT_TRUE(edited.ok()) << edited.error().text();
  EXPECT_EQ(edited->FirstName, "Ann");
  EXPECT_EQ(count("SELECT COUNT(*) FROM voters WHERE id=? AND first_name='Ann'", v.ID), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM audit_entries WHERE action='voter.updated' AND "
                  "changed_fields_json='[\"firstName\"]'"),
            1);
}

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
