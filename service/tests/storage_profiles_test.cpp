// Profiles: address and launch-path rules, the record's JSON, and the profile rows' life after
// set-up (cloud upsert, activation, connection results, removal) on a real store.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/ids.h"
#include "storage/profiles.h"
#include "storage/setup.h"
#include "storage/store.h"
#include "support/test_support.h"

namespace tovana::storage {
namespace {

using tovana::testing::TempDir;

TEST(CloudURL, Normalises) {
  struct Case {
    const char* in;
    const char* want;  // nullptr: rejected
  } cases[] = {
      {"HTTPS://Cloud.Example:8443/app/?x=1#top", "https://Cloud.Example:8443"},
      {"  https://cloud.example/?  ", "https://cloud.example"},
      {"https://cloud.example:443/", "https://cloud.example:443"},
      {"https://[2001:db8::1]:8443/x", "https://[2001:db8::1]:8443"},
      {"http://cloud.example", nullptr},
      {"https://user@cloud.example", nullptr},
      {"https://user:pw@cloud.example", nullptr},
      {"cloud.example", nullptr},
      {"https:///path", nullptr},
      {"https:cloud.example", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    auto r = normalizeCloudURL(c.in);
    if (c.want == nullptr) {
      ASSERT_FALSE(r.ok()) << c.in;
      // Every refusal carries this one text, so the cases show that a URL was refused but not
      // which rule refused it.
      EXPECT_EQ(r.error().text(), "cloud URL must be a valid HTTPS address") << c.in;
    } else {
      ASSERT_TRUE(r.ok()) << c.in;
      EXPECT_EQ(*r, c.want) << c.in;
    }
  }
}

// Paths must start with a single "/". Dot segments and empty segments are resolved: "/a//b/../c"
// gives "/a/c", and ".." at the root stays at "/". A bare trailing "?" or "#" is dropped, but a
// non-empty query or fragment is refused. Percent escapes are decoded, so "%3F" is stored as "?",
// and a malformed escape such as "%zz" is refused.
TEST(LaunchPath, NormalisesAndJoins) {
  struct Case {
    const char* in;
    const char* want;  // nullptr: rejected
  } cases[] = {
      {"/app/./login/", "/app/login"},
      {"/../x", "/x"},
      {"/a//b/../c", "/a/c"},
      {"/login?", "/login"},
      {"/login#", "/login"},
      {" / ", "/"},
      {"/a%20b", "/a b"},
      {"/a%3Fb", "/a?b"},
      {"login", nullptr},
      {"//h/x", nullptr},
      {"/a\\b", nullptr},
      {"/login?next=1", nullptr},
      {"/login#top", nullptr},
      {"/a%zz", nullptr},
      {"https://h/x", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    auto r = normalizeLaunchPath(c.in);
    if (c.want == nullptr) {
      ASSERT_FALSE(r.ok()) << c.in;
      EXPECT_EQ(r.error().text(), "cloud launch path is invalid") << c.in;
    } else {
      ASSERT_TRUE(r.ok()) << c.in;
      EXPECT_EQ(*r, c.want) << c.in;
    }
  }
  // Stored paths are decoded: what cannot stand in a URL path is escaped again when joined.
  struct Join {
    const char* url;
    const char* path;
    const char* want;
  } joins[] = {
      {"https://h.example", "/login", "https://h.example/login"},
      {"https://h.example//", "/login", "https://h.example/login"},
      {"https://h.example", "", ""},
      {"", "/login", ""},
      {"https://h.example", "relative", ""},
      {"https://h.example", "/a?b#c", "https://h.example/a%3Fb%23c"},
      {"https://h.example", "/a b%", "https://h.example/a%20b%25"},
  };
  for (const auto& j : joins) EXPECT_EQ(cloudLaunchURL(j.url, j.path), j.want) << j.url << " " << j.path;
}

// profileInstantText drops trailing zeros of the fraction (".500" gives ".5", ".000" vanishes). It
// keeps the offset as written rather than converting it to Z. Empty or unparseable text reads as
// kZeroInstantText.
TEST(ProfileRecord, InstantText) {
  EXPECT_EQ(profileInstantText("2026-01-02T03:04:05.500Z"), "2026-01-02T03:04:05.5Z");
  EXPECT_EQ(profileInstantText("2026-01-02T03:04:05.000+02:00"), "2026-01-02T03:04:05+02:00");
  EXPECT_EQ(profileInstantText("2026-01-02T03:04:05Z"), "2026-01-02T03:04:05Z");
  EXPECT_EQ(profileInstantText(""), kZeroInstantText);
  EXPECT_EQ(profileInstantText("yesterday"), kZeroInstantText);
}

// A set-up workspace with a clock that moves one second per reading.
struct Workspace {
  TempDir dir;
  StorePtr store;
  SetupResponse setup;
  // Each clock reading returns base plus tick seconds and then increments tick, so no two readings
  // within one workspace are equal.
  int64_t tick = 0;
  Context ctx = Context::background();

  // With doSetup false, the store is opened but not set up, which lets a test check refusals that
  // need setup to have run first.
  explicit Workspace(bool doSetup = true) {
    SecureBytes key(kDatabaseKeySize);
    EXPECT_TRUE(randomBytes(key.data(), key.size()).ok());
    auto s = openEncryptedStore(ctx, dir.file("w.db"), key);
    EXPECT_TRUE(s.ok());
    store = *s;
    const Instant base = *parseTimestamp("2026-03-01T10:00:00Z");
    // The clock captures this, so the Workspace has to stay where it was built for as long as the
    // store reads its clock.
    store->setClock([this, base] { return base + std::chrono::seconds(tick++); });
    if (!doSetup) return;
    SetupRequest r;
    r.idempotencyKey = "k";
    r.organization = "County Board";
    r.workspaceName = "North";
    r.scopeType = "municipality";
    r.scopeName = "Northtown";
    r.adminName = "Ada";
    r.adminEmail = "ada@example.org";
    r.adminPassword = "correct horse battery";
    r.telemetry = "disabled";
    auto resp = storage::Setup(ctx, *store, r);
    EXPECT_TRUE(resp.ok());
    setup = *resp;
  }
  // The ids of all active profiles are concatenated. A result equal to a single id therefore means
  // exactly one profile is active; none gives "", and two give a string that matches neither.
  std::string activeID() {
    auto list = ListProfiles(ctx, *store);
    EXPECT_TRUE(list.ok());
    std::string out;
    for (const auto& p : *list) {
      if (p.active) out += p.id;
    }
    return out;
  }
  // Beyond success, the helper checks the created flag, which tells a new row apart from an update
  // of an existing one.
  Profile upsert(const char* name, const char* url, bool ok, const char* path, bool wantCreated) {
    auto r = UpsertCloudProfile(ctx, *store, name, "Org", url, ok, path);
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().text());
    EXPECT_EQ(r->created, wantCreated);
    return r->profile;
  }
};

// A fresh local profile's JSON has a fixed key order and the zero instant for last_checked_at. Its
// created_at is the clock's base time. It has no cloud fields.
TEST(Profiles, FreshWorkspaceHasOnlyTheLocalProfile) {
  Workspace w;
  auto list = ListProfiles(w.ctx, *w.store);
  ASSERT_TRUE(list.ok());
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ(toJSON((*list)[0]).dump(),
            fmt::format(R"({{"id":"{}","kind":"local","name":"North","organization":"County Board",)"
                        R"("scope_type":"municipality","scope_name":"Northtown","active":true,)"
                        R"("last_checked_at":"0001-01-01T00:00:00Z","created_at":"2026-03-01T10:00:00Z"}})",
                        w.setup.workspace.id));
  auto got = GetProfile(w.ctx, *w.store, w.setup.workspace.id);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(toJSON(*got), toJSON((*list)[0]));
  auto missing = GetProfile(w.ctx, *w.store, "nope");
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error().is(errProfileNotFound));
  EXPECT_EQ(missing.error().text(), "desktop profile was not found");
}

TEST(Profiles, UpsertCreatesThenUpdatesInPlace) {
  Workspace w;
  // The name is trimmed, and the URL is normalised before it is stored.
  Profile first = w.upsert(" Cloud A ", "HTTPS://Cloud.Example/app", true, "/login", true);
  EXPECT_EQ(first.name, "Cloud A");
  EXPECT_EQ(first.cloudURL, "https://Cloud.Example");
  EXPECT_EQ(first.launchURL, "https://Cloud.Example/login");
  EXPECT_FALSE(first.active);
  EXPECT_TRUE(first.connectionOK);
  // On creation, the check time and the creation time come from the same reading.
  EXPECT_EQ(first.lastCheckedAt, first.createdAt);

  Profile second = w.upsert("Cloud B", "https://Cloud.Example/", false, "/home/", false);
  EXPECT_EQ(second.id, first.id);
  EXPECT_EQ(second.createdAt, first.createdAt);
  EXPECT_EQ(second.name, "Cloud B");
  EXPECT_EQ(second.launchPath, "/home");
  EXPECT_FALSE(second.connectionOK);
  EXPECT_NE(second.lastCheckedAt, first.lastCheckedAt);
  auto j = toJSON(second);
  // A false connection_ok is left out of the JSON. Cloud profiles carry no scope fields.
  EXPECT_FALSE(j.contains("connection_ok"));
  EXPECT_FALSE(j.contains("scope_type"));
  EXPECT_EQ(j["launch_url"], "https://Cloud.Example/home");
  EXPECT_EQ(ListProfiles(w.ctx, *w.store)->size(), 2u);

  struct Bad {
    const char *name, *org, *url, *path, *want;
  } bad[] = {
      {" ", "Org", "https://x.example", "/", "cloud profile name and organization are required"},
      {"N", "\u3000", "https://x.example", "/", "cloud profile name and organization are required"},
      {"N", "Org", "http://x.example", "/", "cloud URL must be a valid HTTPS address"},
      {"N", "Org", "https://x.example", "x", "cloud launch path is invalid"},
  };
  for (const auto& b : bad) {
    auto r = UpsertCloudProfile(w.ctx, *w.store, b.name, b.org, b.url, true, b.path);
    ASSERT_FALSE(r.ok()) << b.want;
    EXPECT_EQ(r.error().text(), b.want);
  }
  Workspace unset(false);
  auto r = UpsertCloudProfile(unset.ctx, *unset.store, "N", "Org", "https://x.example", true, "/");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "complete local setup before adding a cloud profile");
}

TEST(Profiles, ActivationAndRemovalKeepOneActiveProfile) {
  Workspace w;
  const std::string local = w.setup.workspace.id;
  Profile a = w.upsert("A", "https://a.example", true, "/", true);
  Profile b = w.upsert("B", "https://b.example", true, "/", true);

  // An unknown id here has its own text, different from GetProfile's "desktop profile was not
  // found", and the active profile does not change.
  Status missing = SetActiveProfile(w.ctx, *w.store, "nope");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().text(), "profile was not found");
  EXPECT_EQ(w.activeID(), local);

  ASSERT_TRUE(SetActiveProfile(w.ctx, *w.store, a.id).ok());
  EXPECT_EQ(w.activeID(), a.id);
  // ListProfiles puts the active profile first.
  EXPECT_EQ((*ListProfiles(w.ctx, *w.store))[0].id, a.id);  // active first

  ASSERT_TRUE(RemoveCloudProfile(w.ctx, *w.store, b.id).ok());  // inactive: no flag moves
  EXPECT_EQ(w.activeID(), a.id);
  ASSERT_TRUE(RemoveCloudProfile(w.ctx, *w.store, a.id).ok());  // active: back to the local one
  EXPECT_EQ(w.activeID(), local);

  Status removeLocal = RemoveCloudProfile(w.ctx, *w.store, local);
  ASSERT_FALSE(removeLocal.ok());
  EXPECT_EQ(removeLocal.error().text(), "local profile cannot be removed");
  EXPECT_EQ(w.activeID(), local);
  // Removing an id that is already gone reports errProfileNotFound.
  EXPECT_TRUE(RemoveCloudProfile(w.ctx, *w.store, a.id).error().is(errProfileNotFound));
  EXPECT_EQ(ListProfiles(w.ctx, *w.store)->size(), 1u);
}

// Removing the active cloud profile means making the local profile active again. With the local
// row deleted, the removal fails, and the cloud row stays in place and active.
TEST(Profiles, RemovingActiveCloudWithoutLocalRollsBack) {
  Workspace w;
  Profile a = w.upsert("A", "https://a.example", true, "/", true);
  ASSERT_TRUE(SetActiveProfile(w.ctx, *w.store, a.id).ok());
  // A damaged workspace whose local profile is gone (the administrator row goes with it).
  ASSERT_TRUE(w.store->withConn(w.ctx, [](Conn& c) { return c.run("DELETE FROM profiles WHERE kind = 'local'"); })
                  .ok());
  Status s = RemoveCloudProfile(w.ctx, *w.store, a.id);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().text(), "local recovery profile was not found");
  EXPECT_EQ(w.activeID(), a.id);
}

TEST(Profiles, ConnectionResults) {
  Workspace w;
  // Paths arrive normalised (decoded) and are never decoded again.
  Profile a = w.upsert("A", "https://a.example", true, "/a?b", true);
  EXPECT_EQ(a.launchPath, "/a?b");
  EXPECT_EQ(a.launchURL, "https://a.example/a%3Fb");

  // A failed check without a path keeps the stored one, which stays a path (never a query).
  auto failed = SetCloudConnection(w.ctx, *w.store, a.id, false, "");
  ASSERT_TRUE(failed.ok()) << failed.error().text();
  EXPECT_EQ(failed->launchPath, "/a?b");
  EXPECT_EQ(failed->launchURL, "https://a.example/a%3Fb");
  EXPECT_FALSE(toJSON(*failed).contains("connection_ok"));
  // A failed check still records a new check time.
  EXPECT_NE(failed->lastCheckedAt, a.lastCheckedAt);

  auto moved = SetCloudConnection(w.ctx, *w.store, a.id, true, "/next/");
  ASSERT_TRUE(moved.ok());
  EXPECT_EQ(moved->launchPath, "/next");
  EXPECT_TRUE(moved->connectionOK);
  // A relative path is refused with the same text that normalizeLaunchPath gives.
  EXPECT_EQ(SetCloudConnection(w.ctx, *w.store, a.id, true, "next").error().text(), "cloud launch path is invalid");

  // The local profile cannot be checked at all, even with a valid path.
  EXPECT_EQ(SetCloudConnection(w.ctx, *w.store, w.setup.workspace.id, true, "/").error().text(),
            "only cloud profiles can be checked");
  EXPECT_TRUE(SetCloudConnection(w.ctx, *w.store, "nope", true, "/").error().is(errProfileNotFound));
}

TEST(Profiles, UnreadableInstantsReadAsZero) {
  Workspace w;
  ASSERT_TRUE(w.store
                  ->withConn(w.ctx,
                             [](Conn& c) {
                               // The corruption hits every row, but only the local profile exists
                               // at this point. The read must still succeed.
                               return c.run("UPDATE profiles SET created_at = 'soon', last_checked_at = NULL");
                             })
                  .ok());
  auto p = GetProfile(w.ctx, *w.store, w.setup.workspace.id);
  ASSERT_TRUE(p.ok());
  // An unparseable created_at and a NULL last_checked_at both read as the zero instant instead of
  // failing the read.
  EXPECT_EQ(p->createdAt, kZeroInstantText);
  EXPECT_EQ(p->lastCheckedAt, kZeroInstantText);
}

}  // namespace
}  // namespace tovana::storage
