// The audit trail's listing: day bounds and filters, paging, the listing's copy and its steps.
#include <gtest/gtest.h>

#include <limits>
#include <random>
#include <thread>

#include <nlohmann/json.hpp>

#include "domain/audit.h"
#include "domain_fixture.h"
#include "storage/audit_copy.h"

namespace tovana::domain {
namespace {

using testing::DomainTest;
using testing::instantOf;

// Fixture that writes audit rows inside a store transaction and lists them for the fixture's local
// profile.
class AuditTest : public DomainTest {
 protected:
  // An audit row at a chosen instant, written the way every change writes one.
  void audit(const char* at, const char* action = "voter.updated", const char* entityType = "voter",
             const char* admin = "admin-1") {
    // Each row has entity-1, the desktop source, the changed field "zone" and a fixed summary.
    // Only the instant, action, entity type and admin vary.
    auto r = store->transaction(ctx, [&](storage::Conn& tx) {
      return insertAudit(ctx, tx, lc.profileID, admin, action, entityType, "entity-1", kSourceDesktop, {"zone"},
                         "Voter record updated", instantOf(at));
    });
    ASSERT_TRUE(r.ok()) << r.error().text();
  }

  AuditPage list(const char* action, const char* actor, const char* entity, const char* from, const char* to,
                 int64_t page = 1, int64_t size = 100) {
    // On failure the expectation records the error and an empty page comes back, so the calling
    // test goes on comparing instead of crashing.
    auto p = ListAuditFiltered(ctx, *store, lc, action, actor, entity, from, to, page, size);
    EXPECT_TRUE(p.ok()) << p.error().text();
    return p.ok() ? *p : AuditPage{};
  }
};

TEST_F(AuditTest, AuditDayBoundsAndFilters) {
  audit("2026-12-30T23:59:59.999999999Z");
  audit("2026-12-31T00:00:00Z");
  audit("2026-12-31T00:00:00.5Z");  // after the day's start, although "." sorts before "Z"
  audit("2026-12-31T23:59:59.999999999Z");
  audit("2027-01-01T00:00:00Z");
  audit("2027-01-01T00:00:00.25Z", "voter.created");
  audit("2027-02-01T10:00:00Z", "election.created", "election");

  struct Case {
    const char* name;
    const char* action;
    const char* actor;
    const char* entity;
    const char* from;
    const char* to;
    int64_t total;
  } cases[] = {
      {"no filters", "", "", "", "", "", 7},
      {"one day, both ends", "", "", "", "2026-12-31", " 2026-12-31 ", 3},
      {"from a day on", "", "", "", "2027-01-01", "", 3},
      {"up to a day", "", "", "", "", "2026-12-30", 1},
      {"last day has no upper bound", "", "", "", "2027-01-01", "9999-12-31", 3},
      {"from after to", "", "", "", "2027-01-02", "2027-01-01", 0},
      {"action exact", " voter.created ", "", "", "", "", 1},
      {"action case matters", "Voter.Created", "", "", "", "", 0},
      {"entity type", "", "", "election", "", "", 1},
      {"actor part of the name, ASCII case", "", "CLERK", "", "", "", 7},
      {"actor underscore wildcard", "", "h_ad", "", "", "", 7},
      {"actor no match", "", "remote", "", "", "", 0},
  };
  // Traced over the seven rows. The day 2026-12-31 holds three rows, from its midnight to its last
  // nanosecond. From 2027-01-01 catches that day's two rows and the February one. Up to 2026-12-30
  // keeps only the first row. The padded " 2026-12-31 " and " voter.created " show that filters
  // are trimmed. CLERK and h_ad both match the single admin name "Head Clerk", ignoring ASCII case
  // and taking "_" as any one character.
  for (const auto& c : cases) {
    AuditPage p = list(c.action, c.actor, c.entity, c.from, c.to);
    EXPECT_EQ(p.Total, c.total) << c.name;
    EXPECT_EQ(static_cast<int64_t>(p.Items.size()), c.total) << c.name;
  }

  // Within the day items run newest first, so the day's last nanosecond leads.
  AuditPage day = list("", "", "", "2026-12-31", "2026-12-31");
  ASSERT_EQ(day.Items.size(), 3u);
  EXPECT_EQ(formatTimestamp(day.Items[0].CreatedAt), "2026-12-31T23:59:59.999999999Z");
  EXPECT_EQ(day.Items[0].ActorName, "Head Clerk");
  EXPECT_EQ(day.Items[0].ChangedFields, (std::vector<std::string>{"zone"}));

  // Dates are checked for both shape and calendar: month 13, a one-digit month and February 30 are
  // refused. When both ends are bad, the start's error is the one reported.
  for (const auto& [from, to, want] : {std::tuple{"2026-13-01", "", "audit start date must use YYYY-MM-DD"},
                                       std::tuple{"2026-1-01", "", "audit start date must use YYYY-MM-DD"},
                                       std::tuple{"", "2026-02-30", "audit end date must use YYYY-MM-DD"},
                                       std::tuple{"x", "y", "audit start date must use YYYY-MM-DD"}}) {
    auto r = ListAuditFiltered(ctx, *store, lc, "", "", "", from, to, 1, 25);
    ASSERT_FALSE(r.ok()) << from << " " << to;
    EXPECT_EQ(r.error().text(), want);
  }
}

TEST_F(AuditTest, AuditPagingAndUndecodableFields) {
  // Sixty rows one minute apart, from 10:00 to 10:59.
  for (int i = 0; i < 60; i++) audit(fmt::format("2026-03-01T10:{:02d}:00Z", i).c_str());
  // Page 3 of size 25 skips the 50 newest rows, 10:59 down to 10:10, and holds the last 10 rows,
  // starting at 10:09.
  AuditPage third = list("", "", "", "", "", 3, 25);
  EXPECT_EQ(third.Total, 60);
  EXPECT_EQ(third.Page, 3);
  ASSERT_EQ(third.Items.size(), 10u);
  EXPECT_EQ(formatTimestamp(third.Items[0].CreatedAt), "2026-03-01T10:09:00Z");  // the 50 newest skipped

  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  struct Case {
    int64_t page, size, wantPage, wantSize;
    size_t items;
  } cases[] = {{0, 0, 1, 25, 25}, {-3, 500, 1, 100, 60}, {kMax, 25, kMax, 25, 0}, {kMax, kMax, kMax, 100, 0}};
  for (const auto& c : cases) {
    AuditPage p = list("", "", "", "", "", c.page, c.size);
    EXPECT_EQ(p.Page, c.wantPage);
    EXPECT_EQ(p.PageSize, c.wantSize);
    EXPECT_EQ(p.Total, 60);
    EXPECT_EQ(p.Items.size(), c.items) << c.page << "/" << c.size;
  }

  // The two newest rows get changed fields that are not a JSON array of strings. They list with
  // the field absent, and the listing does not fail.
  exec("UPDATE audit_entries SET changed_fields_json='not json' WHERE created_at='2026-03-01T10:59:00Z'");
  exec("UPDATE audit_entries SET changed_fields_json='[1]' WHERE created_at='2026-03-01T10:58:00Z'");
  AuditPage first = list("", "", "", "", "", 1, 3);
  ASSERT_EQ(first.Items.size(), 3u);
  EXPECT_FALSE(first.Items[0].ChangedFields.has_value());
  EXPECT_FALSE(first.Items[1].ChangedFields.has_value());
  // ordered_json keeps insertion order, so the key list checks the order in which toJSON writes
  // each item's fields.
  nlohmann::ordered_json j = toJSON(first);
  EXPECT_TRUE(j["items"][0]["changed_fields"].is_null());
  EXPECT_EQ(j["items"][2]["changed_fields"].dump(), R"(["zone"])");
  std::vector<std::string> keys;
  for (const auto& [k, v] : j["items"][0].items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "actor_name", "action", "entity_type", "entity_id", "source",
                                            "changed_fields", "summary", "created_at"}));

  // A second profile sees none of these rows, and its empty page still reports page, size and a
  // total of 0.
  auto other = addForeignProfile();
  auto foreign = ListAuditFiltered(ctx, *store, other, "", "", "", "", "", 1, 25);
  ASSERT_TRUE(foreign.ok());
  EXPECT_EQ(toJSON(*foreign).dump(), R"({"items":[],"page":1,"page_size":25,"total":0})");
}

// Pages walk the trail newest first, entries of one instant the later written first, each entry
// on exactly one page.
TEST_F(AuditTest, AuditPagesHoldEachEntryOnceInOrder) {
  // Twelve rows at only two instants, four of them at the later one, so the order within one
  // instant must come from write order.
  for (int i = 0; i < 12; i++) audit(i % 3 == 0 ? "2027-01-02T00:00:00Z" : "2027-01-01T00:00:00Z");
  std::vector<std::string> all, paged;
  for (const auto& e : list("", "", "", "", "").Items) all.push_back(e.ID);
  ASSERT_EQ(all.size(), 12u);
  for (int64_t page = 1; page <= 3; page++) {
    AuditPage p = list("", "", "", "", "", page, 5);
    EXPECT_EQ(p.Total, 12);
    for (const auto& e : p.Items) paged.push_back(e.ID);
  }
  EXPECT_EQ(paged, all);
  std::vector<std::string> written;
  // The reference order is instant descending, then rowid descending, so the later written row
  // comes first.
  ASSERT_TRUE(store->withConn(ctx, [&](storage::Conn& c) -> Status {
                 TOVANA_ASSIGN(storage::Stmt st,
                               c.prepare("SELECT id FROM audit_entries ORDER BY created_at DESC, rowid DESC"));
                 for (;;) {
                   TOVANA_ASSIGN(bool row, st.step());
                   if (!row) return {};
                   written.push_back(st.text(0));
                 }
               }).ok());
  EXPECT_EQ(all, written);
}


// The first listing of a long trail reads it into the connection's copy in steps, and a caller that
// waits for the connection meanwhile gets it between two steps instead of after the whole trail.
TEST_F(AuditTest, AFirstListingOfALongTrailLetsAWaitingCallerInBetweenItsSteps) {
  constexpr int kEntries = 30000;
  // 30000 rows are made in one statement from a recursive counter, all for the local profile at
  // one instant.
  exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?) "
       "INSERT INTO audit_entries(id, profile_id, actor_admin_id, action, entity_type, entity_id, source, "
       "changed_fields_json, summary, created_at) SELECT 'entry-' || i, 'profile-local', 'admin-1', 'voter.updated', "
       "'voter', 'entity-1', 'desktop', '[]', 'Voter record updated', '2027-01-01T00:00:00Z' FROM n",
       kEntries);
  // Waits until at least n callers queue for the store's lease, or until kEventWait passes, and
  // returns whether that count was reached.
  auto waitForQueue = [&](size_t n) {
    const auto until = std::chrono::steady_clock::now() + tovana::testing::kEventWait;
    while (store->waitingForLease() < n && std::chrono::steady_clock::now() < until) std::this_thread::yield();
    return store->waitingForLease() >= n;
  };
  std::optional<size_t> seen;  // entries the copy held when the waiting caller got the connection
  // Starts as an error, so a listing thread that never assigns it leaves the test failing.
  Result<AuditPage> listed = Error("not listed");
  {
    // While this lease is held, the listing queues first and the waiting caller second. Both are
    // in line before the connection is freed.
    auto held = store->lease(ctx);
    ASSERT_TRUE(held.ok());
    std::thread listing([&] { listed = ListAuditFiltered(ctx, *store, lc, "", "", "", "", "", 1, 25); });
    ASSERT_TRUE(waitForQueue(1));
    std::thread waiting([&] {
      auto l = store->lease(ctx);
      if (!l.ok()) return;
      // The waiting caller counts the keys already loaded into the connection's audit copy. A
      // count strictly between zero and the total shows it got in between two steps.
      const auto* copy = dynamic_cast<const storage::AuditCopy*>(l->conn().copy(storage::Conn::kAuditCopy));
      size_t n = 0;
      if (copy != nullptr) {
        for (const auto& chunk : copy->snapshot().chunks) n += chunk->keys.size();
      }
      seen = n;
    });
    ASSERT_TRUE(waitForQueue(2));
    { auto go = std::move(*held); }
    listing.join();
    waiting.join();
  }
  ASSERT_TRUE(listed.ok()) << listed.error().text();
  EXPECT_EQ(listed->Total, kEntries);
  ASSERT_TRUE(seen.has_value());
  EXPECT_GT(*seen, 0u);
  EXPECT_LT(*seen, static_cast<size_t>(kEntries));
}

// The filtered listing answers as the plain query over the trail does (the same entries in the same
// order, the same total) through a random sequence of new entries, entries changed or removed by
// hand, and a profile removed with its trail and made again.
TEST_F(AuditTest, AuditListingMatchesThePlainQuery) {
  // A fixed seed makes a failure repeat with the same sequence.
  std::mt19937 rng(20261216);
  auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
  // A second administrator in the local profile, so the actor filters can tell two names apart.
  exec("INSERT INTO administrators(id, profile_id, name, email, password_hash, created_at) "
       "VALUES('admin-3', ?, 'Deputy clerk', 'deputy@example.org', 'unused', '2026-01-02T00:00:00Z')",
       lc.profileID);
  storage::LocalContext foreign = addForeignProfile();
  const char* const instants[] = {"2027-01-01T00:00:00Z", "2027-01-01T23:59:59.5Z", "2027-01-02T00:00:00Z",
                                  "2027-01-03T08:00:00Z"};
  const char* const actions[] = {"voter.updated", "voter.created", "election.marked"};
  // Fragments include an empty filter, different letter case, and one made of LIKE's wildcard
  // characters.
  const char* const actors[] = {"", "clerk", "DEP", "Remote", "head", "_e%"};
  for (int step = 0; step < 300; step++) {
    // Out of 20 draws, one renames the newest row's action and one deletes the newest row. One
    // removes the foreign profile with its trail and makes it again. The other 17 insert a new
    // row.
    const size_t op = pick(20);
    if (op == 0) {
      exec("UPDATE audit_entries SET action='voter.deleted' WHERE rowid=(SELECT MAX(rowid) FROM audit_entries)");
    } else if (op == 1) {
      exec("DELETE FROM audit_entries WHERE rowid=(SELECT MAX(rowid) FROM audit_entries)");
    } else if (op == 2) {
      exec("DELETE FROM profiles WHERE id=?", foreign.profileID);
      foreign = addForeignProfile();
    } else {
      // One insert in four goes to the foreign profile as admin-2, and the local listing must
      // never show it.
      const bool away = pick(4) == 0;
      const char* admin = away ? "admin-2" : std::vector<const char*>{"admin-1", "admin-3"}[pick(2)];
      auto r = store->transaction(ctx, [&](storage::Conn& tx) {
        return insertAudit(ctx, tx, away ? foreign.profileID : lc.profileID, admin, actions[pick(3)],
                           pick(3) == 0 ? "election" : "voter", "entity-1", kSourceDesktop, {"zone"}, "Changed",
                           instantOf(instants[pick(4)]));
      });
      ASSERT_TRUE(r.ok()) << r.error().text();
    }
    const std::string action = pick(3) == 0 ? actions[pick(3)] : "";
    const std::string actor = actors[pick(std::size(actors))];
    const std::string entity = pick(4) == 0 ? "election" : "";
    const std::string from = pick(3) == 0 ? "2027-01-02" : "";
    const std::string to = pick(3) == 0 ? "2027-01-01" : "";
    SCOPED_TRACE(fmt::format("step {}: [{}] [{}] [{}] [{}] [{}]", step, action, actor, entity, from, to));
    // The reference query builds the same filters by hand. The actor is wrapped in % for
    // ascii_like. The start day counts from its midnight. The end day 2027-01-01 means anything
    // before the next midnight. Inlining is possible because every value comes from the fixed
    // lists above.
    std::string where = "WHERE ae.profile_id=?";
    if (!action.empty()) where += fmt::format(" AND ae.action='{}'", action);
    if (!entity.empty()) where += fmt::format(" AND ae.entity_type='{}'", entity);
    if (!actor.empty()) where += fmt::format(" AND ascii_like(a.name, '%{}%')", actor);
    if (!from.empty()) where += fmt::format(" AND ae.created_at>='{}T00:00:00'", from);
    if (!to.empty()) where += " AND ae.created_at<'2027-01-02T00:00:00'";
    std::vector<std::string> want;
    ASSERT_TRUE(store->withConn(ctx, [&](storage::Conn& c) -> Status {
                   TOVANA_ASSIGN(storage::Stmt st,
                                 c.prepare("SELECT ae.id FROM audit_entries ae JOIN administrators a ON "
                                           "a.id=ae.actor_admin_id " + where +
                                           " ORDER BY ae.created_at DESC, ae.rowid DESC"));
                   st.bind(1, lc.profileID);
                   for (;;) {
                     TOVANA_ASSIGN(bool row, st.step());
                     if (!row) return {};
                     want.push_back(st.text(0));
                   }
                 }).ok());
    const int64_t size = 1 + static_cast<int64_t>(pick(8));
    const int64_t page = 1 + static_cast<int64_t>(pick(4));
    AuditPage got = list(action.c_str(), actor.c_str(), entity.c_str(), from.c_str(), to.c_str(), page, size);
    ASSERT_EQ(got.Total, static_cast<int64_t>(want.size()));
    std::vector<std::string> ids;
    for (const auto& e : got.Items) ids.push_back(e.ID);
    // The expected slice starts at (page-1)*size, clamped to the list. For example, page 3 of size
    // 4 over 9 ids gives only the ninth, and a page past the end gives nothing.
    const auto first = std::min(want.size(), static_cast<size_t>((page - 1) * size));
    const auto last = std::min(want.size(), first + static_cast<size_t>(size));
    ASSERT_EQ(ids, std::vector<std::string>(want.begin() + first, want.begin() + last));
  }
}

}  // namespace
}  // namespace tovana::domain
