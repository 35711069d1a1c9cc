// Set-up validation, the e-mail parser, the set-up transaction and its replay, the bootstrap
// answer, sign-in, the local context, and password hashes (checked against the argon2 command).
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/ids.h"
#include "common/mail_address.h"
#include "storage/passwords.h"
#include "storage/setup.h"
#include "storage/store.h"
#include "support/test_support.h"

namespace tovana::storage {
namespace {

using tovana::testing::TempDir;

// A request that passes validation, which each case then changes. The e-mail has surrounding
// spaces and capitals so the tests can show it is normalised before storage and sign-in.
SetupRequest validRequest() {
  SetupRequest r;
  r.idempotencyKey = "key-1";
  r.organization = "County Board";
  r.workspaceName = "North Division";
  r.scopeType = "division";
  r.scopeName = "North";
  r.adminName = "Ada Admin";
  r.adminEmail = "  Ada@Example.ORG ";
  r.adminPassword = "correct horse battery";
  r.telemetry = "enabled";
  return r;
}

// Opens a store in the temporary directory with a fresh random key. On failure the error is
// recorded and nullptr is returned, so later uses in the test fail.
StorePtr openStore(const TempDir& dir) {
  SecureBytes key(kDatabaseKeySize);
  EXPECT_TRUE(randomBytes(key.data(), key.size()).ok());
  auto s = openEncryptedStore(Context::background(), dir.file("w.db"), key);
  EXPECT_TRUE(s.ok()) << (s.ok() ? "" : s.error().text());
  return s.ok() ? *s : nullptr;
}

// Where a case breaks two fields, the expected message shows which rule is checked first: the
// idempotency key before the e-mail, and the scope before telemetry. Blank checks trim Unicode
// spaces as well as ASCII ones. The e-mail check accepts only a bare address, though
// parseMailAddress below also accepts display names and comments. A domain without a dot is
// allowed.
TEST(ValidateSetup, ReportsTheFirstBrokenRule) {
  struct Case {
    const char* name;
    std::function<void(SetupRequest&)> change;
    const char* want;  // nullptr: valid
  } cases[] = {
      {"valid", [](SetupRequest&) {}, nullptr},
      {"empty division key", [](SetupRequest& r) { r.divisionKey = ""; }, nullptr},
      {"blank organization", [](SetupRequest& r) { r.organization = " \t "; }, "organization is required"},
      {"unicode blank admin name", [](SetupRequest& r) { r.adminName = "\u00a0\u2003"; }, "admin_name is required"},
      {"blank key first", [](SetupRequest& r) { r.idempotencyKey = ""; r.adminEmail = ""; },
       "idempotency_key is required"},
      {"scope capitalised", [](SetupRequest& r) { r.scopeType = "Division"; },
       "scope_type must be division or municipality"},
      {"scope checked before telemetry", [](SetupRequest& r) { r.scopeType = "x"; r.telemetry = "x"; },
       "scope_type must be division or municipality"},
      {"telemetry undecided", [](SetupRequest& r) { r.telemetry = "undecided"; },
       "telemetry must be enabled or disabled"},
      {"display name", [](SetupRequest& r) { r.adminEmail = "Ada <ada@example.org>"; },
       "administrator email is invalid"},
      {"comment", [](SetupRequest& r) { r.adminEmail = "ada@example.org (Ada)"; }, "administrator email is invalid"},
      {"list", [](SetupRequest& r) { r.adminEmail = "a@x.org, b@x.org"; }, "administrator email is invalid"},
      {"group", [](SetupRequest& r) { r.adminEmail = "staff: a@x.org;"; }, "administrator email is invalid"},
      {"quoted local part", [](SetupRequest& r) { r.adminEmail = "\"ada\"@x.org"; },
       "administrator email is invalid"},
      {"no at", [](SetupRequest& r) { r.adminEmail = "ada.example.org"; }, "administrator email is invalid"},
      {"double dot", [](SetupRequest& r) { r.adminEmail = "a..b@x.org"; }, "administrator email is invalid"},
      {"no domain", [](SetupRequest& r) { r.adminEmail = "ada@"; }, "administrator email is invalid"},
      {"domain without dot", [](SetupRequest& r) { r.adminEmail = "ada@localhost"; }, nullptr},
      {"password 11", [](SetupRequest& r) { r.adminPassword = "elevenchars"; },
       "administrator password must contain at least 12 characters"},
      {"password 11 wide code points", [](SetupRequest& r) { r.adminPassword = "ééééééééééé"; },
       "administrator password must contain at least 12 characters"},
      {"password 12 wide code points", [](SetupRequest& r) { r.adminPassword = "éééééééééééé"; }, nullptr},
      {"password counted untrimmed", [](SetupRequest& r) { r.adminPassword = "  ten chars "; }, nullptr},
  };
  // Passwords are counted in code points and before trimming. Eleven é characters fail although
  // they take 22 bytes, and "  ten chars " passes because its spaces bring it to 12 characters.
  for (const auto& c : cases) {
    SetupRequest r = validRequest();
    c.change(r);
    Status s = validateSetup(r);
    if (c.want == nullptr) {
      EXPECT_TRUE(s.ok()) << c.name << ": " << s.error().text();
    } else {
      ASSERT_FALSE(s.ok()) << c.name;
      EXPECT_EQ(s.error().text(), c.want) << c.name;
    }
  }
}

// Returns only the address from a name with angle brackets, a trailing comment, a quoted local
// part or a literal domain; a quoted local part comes back without its quotes. Lists, groups,
// unbalanced brackets, a dot at either end of the local part, empty input and a byte that is never
// valid UTF-8 give no result.
TEST(MailAddress, ParsesMailboxFormsToTheBareAddress) {
  struct Case {
    const char* in;
    std::optional<std::string> want;
  } cases[] = {
      {"ada@example.org", "ada@example.org"},
      {"Ada Lovelace <ada@example.org>", "ada@example.org"},
      {"\"Lovelace, Ada\" <ada@example.org>", "ada@example.org"},
      {"ada@example.org (the admin)", "ada@example.org"},
      {"\"a b\"@example.org", "a b@example.org"},
      {"ada@[192.0.2.1]", "ada@[192.0.2.1]"},
      {"jörg@bücher.example", "jörg@bücher.example"},
      {"a@x.org, b@x.org", std::nullopt},
      {"staff: a@x.org;", std::nullopt},
      {"<ada@example.org", std::nullopt},
      {"ada@example.org (unclosed", std::nullopt},
      {".ada@example.org", std::nullopt},
      {"ada.@example.org", std::nullopt},
      {"", std::nullopt},
      {"\xff@example.org", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parseMailAddress(c.in), c.want) << c.in;
  // Normalising trims Unicode spaces and tabs and also lowercases non-ASCII letters.
  EXPECT_EQ(normalizeEmail(" \u2003ÄDA@Example.ORG\t"), "äda@example.org");
}

TEST(StoreSetup, WritesOneInstallationAndReplaysByKey) {
  TempDir dir;
  StorePtr store = openStore(dir);
  // The clock is fixed so every stored time and the JSON can be compared exactly. The half second
  // shows that trailing fractional zeros are dropped: .50 becomes .5.
  const Instant fixed = *parseTimestamp("2026-08-15T02:17:41.50Z");
  store->setClock([fixed] { return fixed; });
  const SetupRequest req = validRequest();
  auto resp = storage::Setup(Context::background(), *store, req);
  ASSERT_TRUE(resp.ok()) << resp.error().text();

  EXPECT_EQ(resp->telemetry, "enabled");
  // The installation, workspace and administrator IDs are three separate values.
  EXPECT_NE(resp->installationID, resp->workspace.id);
  EXPECT_NE(resp->installationID, resp->adminID);
  EXPECT_NE(resp->workspace.id, resp->adminID);
  // The full response is compared as JSON text. It includes active true and a zero
  // last_checked_at, and is kept for the replay check below.
  const std::string json = toJSON(*resp).dump();
  EXPECT_EQ(json, fmt::format(R"({{"installation_id":"{}","workspace":{{"id":"{}","kind":"local","name":"North )"
                              R"(Division","organization":"County Board","scope_type":"division","scope_name":)"
                              R"("North","active":true,"last_checked_at":"0001-01-01T00:00:00Z","created_at":)"
                              R"("2026-08-15T02:17:41.5Z"}},"admin_id":"{}","telemetry":"enabled"}})",
                              resp->installationID, resp->workspace.id, resp->adminID));

  // Every row carries the same instant; the e-mail is stored normalised.
  auto rows = store->withConn(Context::background(), [](Conn& c) -> Result<std::string> {
    // One query joins the times from every row that set-up writes, plus the stored e-mail, so a
    // single comparison checks them all.
    TOVANA_ASSIGN(Stmt st, c.prepare("SELECT (SELECT created_at || updated_at FROM installations) || "
                                     "(SELECT created_at FROM profiles) || (SELECT created_at || email FROM "
                                     "administrators) || (SELECT created_at FROM setup_requests)"));
    TOVANA_ASSIGN(bool row, st.step());
    (void)row;
    return st.text(0);
  });
  ASSERT_TRUE(rows.ok());
  const std::string t = "2026-08-15T02:17:41.5Z";
  // The installation gives created_at and updated_at, hence two copies of t before the profile's.
  EXPECT_EQ(*rows, t + t + t + t + "ada@example.org" + t);

  // The same key answers the first response, whatever else changed; another key is refused.
  SetupRequest replay = validRequest();
  // A replay with the same key but a different organization and telemetry choice must get the
  // first response unchanged.
  replay.organization = "Someone Else";
  replay.telemetry = "disabled";
  auto again = storage::Setup(Context::background(), *store, replay);
  ASSERT_TRUE(again.ok()) << again.error().text();
  EXPECT_EQ(toJSON(*again).dump(), json);
  // A different key on a configured store fails with errAlreadyConfigured.
  replay.idempotencyKey = "key-2";
  auto other = storage::Setup(Context::background(), *store, replay);
  ASSERT_FALSE(other.ok());
  EXPECT_TRUE(other.error().is(errAlreadyConfigured));
  // Validation runs before the database is touched, on a configured one too.
  replay.scopeType = "county";
  // Validation errors come before the configured check even here. The administrator count stays at
  // one after all three calls, so neither the replay nor the refusals wrote a second
  // administrator.
  EXPECT_EQ(storage::Setup(Context::background(), *store, replay).error().text(),
            "scope_type must be division or municipality");
  auto count = store->withConn(Context::background(),
                               [](Conn& c) { return c.queryInt("SELECT COUNT(*) FROM administrators"); });
  EXPECT_EQ(*count, 1);
}

TEST(StoreSetup, BootstrapAuthenticateAndLocalContext) {
  TempDir dir;
  StorePtr store = openStore(dir);
  // Before set-up, bootstrap reports setup not complete, an unlocked vault, undecided telemetry
  // and no profiles. Loading the local context fails with an error that starts with the read
  // prefix.
  auto empty = Bootstrap(Context::background(), *store);
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(toJSON(*empty).dump(),
            R"({"setup_complete":false,"vault_state":"unlocked","telemetry":"undecided","profiles":[]})");
  auto noContext = loadLocalContext(Context::background(), *store);
  ASSERT_FALSE(noContext.ok());
  EXPECT_EQ(noContext.error().text().rfind("read local workspace context: ", 0), 0u);

  auto resp = storage::Setup(Context::background(), *store, validRequest());
  ASSERT_TRUE(resp.ok());
  auto b = Bootstrap(Context::background(), *store);
  ASSERT_TRUE(b.ok());
  EXPECT_TRUE(b->setupComplete);
  EXPECT_EQ(b->installationID, resp->installationID);
  EXPECT_EQ(b->telemetry, "enabled");
  ASSERT_EQ(b->profiles.size(), 1u);
  ASSERT_TRUE(b->active.has_value());
  EXPECT_EQ(toJSON(*b->active), toJSON(resp->workspace));

  auto lc = loadLocalContext(Context::background(), *store);
  ASSERT_TRUE(lc.ok());
  EXPECT_EQ(lc->profileID, resp->workspace.id);
  EXPECT_EQ(lc->adminID, resp->adminID);

  // Sign-in normalises the e-mail the same way set-up stored it, so spacing and capitals do not
  // matter. An unknown address and a wrong password both give errInvalidCredentials, so the error
  // does not tell which part was wrong.
  auto ok = Authenticate(Context::background(), *store, " ADA@example.org  ", "correct horse battery");
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(*ok, resp->adminID);
  for (auto [email, password] : {std::pair{"nobody@example.org", "correct horse battery"},
                                 std::pair{"ada@example.org", "correct horse batter"}}) {
    auto r = Authenticate(Context::background(), *store, email, password);
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().is(errInvalidCredentials));
  }
}

TEST(Passwords, HashStringAndArgon2Command) {
  auto h = hashPassword("correct horse battery");
  ASSERT_TRUE(h.ok());
  EXPECT_EQ(h->size(), 97u);
  // The prefix pins the Argon2id variant, version 19 and the costs of new hashes: memory m=65536
  // KiB, 3 passes and 2 lanes.
  EXPECT_EQ(h->rfind("$argon2id$v=19$m=65536,t=3,p=2$", 0), 0u);
  EXPECT_TRUE(verifyPassword(*h, "correct horse battery"));
  // Verification does not trim, so a trailing space makes a different password.
  EXPECT_FALSE(verifyPassword(*h, "correct horse battery "));
  EXPECT_NE(*hashPassword("correct horse battery"), *h);  // a new salt each time
  // hashPassword enforces the same 12-character minimum as validateSetup, with the same message.
  EXPECT_EQ(hashPassword("elevenbytes").error().text(), "administrator password must contain at least 12 characters");

  std::string encoded;
  // A hash made by the argon2 command with other costs must still verify, so verification takes
  // its costs from the string. The command reads the password from standard input, and -e prints
  // only the encoded hash, whose newline is stripped below.
  ASSERT_EQ(tovana::testing::runCommand("printf '%s' 'pass phrase 1' | argon2 saltsaltsalt -id -t 2 -k 4096 -p 2 -e",
                                        &encoded),
            0);
  while (!encoded.empty() && encoded.back() == '\n') encoded.pop_back();
  EXPECT_TRUE(verifyPassword(encoded, "pass phrase 1")) << encoded;
  EXPECT_FALSE(verifyPassword(encoded, "pass phrase 2"));
}

TEST(Passwords, VerifyParsesStrictlyAndBoundsCosts) {
  // A real hash with small costs, taken apart so each case changes one thing.
  std::string out;
  ASSERT_EQ(tovana::testing::runCommand("printf '%s' 'pass phrase 1' | argon2 saltsaltsalt -id -t 2 -k 64 -p 2 -e",
                                        &out),
            0);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  // s4 is the last '$', just before the output, and s3 the one before it, just before the salt;
  // both pieces are reused unchanged in the cases.
  const size_t s4 = out.rfind('$'), s3 = out.rfind('$', s4 - 1);
  const std::string salt = out.substr(s3 + 1, s4 - s3 - 1), hash = out.substr(s4 + 1);
  // make rebuilds a hash with new parameters. An empty salt or output part means the real one,
  // which is why the empty-output case is written out in full.
  auto make = [&](const std::string& params, const std::string& saltPart = "", const std::string& hashPart = "") {
    return "$argon2id$v=19$" + params + "$" + (saltPart.empty() ? salt : saltPart) + "$" +
           (hashPart.empty() ? hash : hashPart);
  };
  // The rebuilt string must verify before anything changes, so each refused case fails only
  // because of its one change.
  ASSERT_TRUE(verifyPassword(make("m=64,t=2,p=2"), "pass phrase 1"));
  // Parameters may come in any order, the last repeat wins, unknown numeric items are ignored and
  // the version text is not checked. Each number must be plain unsigned decimal within 32 bits, so
  // 4294967360 is over 4294967295 and fails. Costs have upper bounds, and memory must be at least
  // 8 KiB per lane, so m=15 with p=2 falls under the minimum of 16. Padded base64 and a too-short
  // salt or output are refused.
  struct Case {
    const char* name;
    std::string text;
    bool want;
  } cases[] = {
      {"other order, any version", "$argon2id$v=anything$p=2,m=64,t=2$" + salt + "$" + hash, true},
      {"later item wins, unknown ignored", make("m=1,t=2,p=2,m=64,x=7"), true},
      {"t 0", make("m=64,t=0,p=2"), false},
      {"p 256", make("m=64,t=2,p=256"), false},
      {"item without =", make("m=64,t=2,p"), false},
      {"unknown item not a number", make("m=64,t=2,p=2,x=y"), false},
      {"not a number", make("m=64,t=2,p=two"), false},
      {"signed number", make("m=64,t=+2,p=2"), false},
      {"over 32 bits", make("m=4294967360,t=2,p=2"), false},
      {"5 parts", "$argon2id$m=64,t=2,p=2$" + salt + "$" + hash, false},
      {"7 parts", make("m=64,t=2,p=2") + "$", false},
      {"other algorithm", "$argon2i$v=19$m=64,t=2,p=2$" + salt + "$" + hash, false},
      {"padded salt", make("m=64,t=2,p=2", salt + "="), false},
      {"padded output", make("m=64,t=2,p=2", "", hash + "=="), false},
      {"empty output", "$argon2id$v=19$m=64,t=2,p=2$" + salt + "$", false},
      {"memory above bound", make("m=1048577,t=2,p=2"), false},
      {"passes above bound", make("m=64,t=11,p=2"), false},
      {"memory under 8 KiB a lane", make("m=15,t=2,p=2"), false},
      {"salt under 8 bytes", make("m=64,t=2,p=2", "c2FsdA"), false},
      {"output under 4 bytes", make("m=64,t=2,p=2", "", "AAA"), false},
  };
  for (const auto& c : cases) EXPECT_EQ(verifyPassword(c.text, "pass phrase 1"), c.want) << c.name << ": " << c.text;
}

}  // namespace
}  // namespace tovana::storage
