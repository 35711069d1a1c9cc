/*
 * Checks the telemetry contract against fixed expectations: ValidateEvent over a table of cases,
 * the allowed-event table against the sensitive words and the value size limit, ValidateBatch's
 * version, platform, schema and size rules and the order of its checks, quote's escaping, and
 * encodeBatch's member order. Error messages are compared as exact strings, so any change of
 * wording in the contract fails these tests.
 */
#include "telemetry_contract/contract.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tc = tovana::telemetry_contract;
using nlohmann::json;

namespace {

// want holds the exact message expected; nullopt means the event must be accepted.
struct EventCase {
  const char* label;
  std::string name;
  json properties;
  std::optional<std::string> want;  // nullopt: accepted
};

TEST(TelemetryContract, ValidateEventTable) {
  // 49 bytes, which the "value too long" case expects to be rejected.
  const std::string longValue(49, 'a');
  // Together these cases show the order of checks: name form, then known name, then the whole
  // property set, then each property name, then each value. An extra property next to a valid one
  // fails the set check before its name is looked at. The non-normalized name is reported with its
  // non-breaking space escaped by quote.
  const std::vector<EventCase> cases = {
      {"plain", "workspace_opened", {{"mode", "local"}}, std::nullopt},
      {"cloud", "workspace_opened", {{"mode", "cloud"}}, std::nullopt},
      {"app error", "app_error", {{"area", "update"}, {"code", "UPDATE_OFFLINE"}}, std::nullopt},
      {"two properties", "cloud_cta_clicked", {{"feature", "managed_ai"}, {"action", "open"}}, std::nullopt},
      {"capitals", "Workspace_Opened", {{"mode", "local"}}, R"(telemetry event "Workspace_Opened" is not normalized)"},
      {"leading blank", " workspace_opened", {{"mode", "local"}},
       R"(telemetry event " workspace_opened" is not normalized)"},
      {"non-breaking space", "workspace_opened\u00a0", {{"mode", "local"}},
       "telemetry event \"workspace_opened\\u00a0\" is not normalized"},
      {"unknown", "voter_exported", {{"mode", "local"}}, R"(telemetry event "voter_exported" is not allowed)"},
      {"no properties", "workspace_opened", json::object(),
       R"(telemetry event "workspace_opened" has an invalid property set)"},
      {"null properties", "workspace_opened", nullptr,
       R"(telemetry event "workspace_opened" has an invalid property set)"},
      {"extra property before names", "workspace_opened", {{"mode", "local"}, {"voter_name", "x"}},
       R"(telemetry event "workspace_opened" has an invalid property set)"},
      {"properties not an object", "workspace_opened", json::array({"mode"}),
       R"(telemetry event "workspace_opened" has an invalid property set)"},
      {"capital property", "workspace_opened", {{"Mode", "local"}},
       R"(telemetry property "Mode" is not allowed for workspace_opened)"},
      {"property of another event", "workspace_opened", {{"feature", "managed_ai"}},
       R"(telemetry property "feature" is not allowed for workspace_opened)"},
      {"value blank", "workspace_opened", {{"mode", " local"}}, R"(telemetry property "mode" has an invalid value)"},
      {"value capitals", "workspace_opened", {{"mode", "LOCAL"}}, R"(telemetry property "mode" has an invalid value)"},
      {"value empty", "workspace_opened", {{"mode", ""}}, R"(telemetry property "mode" has an invalid value)"},
      {"value number", "workspace_opened", {{"mode", 1}}, R"(telemetry property "mode" has an invalid value)"},
      {"value null", "workspace_opened", {{"mode", nullptr}}, R"(telemetry property "mode" has an invalid value)"},
      {"value list", "workspace_opened", {{"mode", json::array({"local"})}},
       R"(telemetry property "mode" has an invalid value)"},
      {"value too long", "workspace_opened", {{"mode", longValue}}, R"(telemetry property "mode" has an invalid value)"},
      {"value not allowed", "setup_completed", {{"scope_type", "division"}, {"telemetry_choice", "disabled"}},
       R"(telemetry property "telemetry_choice" has an invalid value)"},
  };
  for (const auto& c : cases) {
    // An accepted case compares nullopt with nullopt; the label names the failing row.
    EXPECT_EQ(tc::ValidateEvent(c.name, c.properties), c.want) << c.label;
  }
}

// Every property name of every allowed event must not contain any sensitive word as a substring,
// and every allowed value must fit the byte limit. The word count is pinned at 22, so adding or
// removing a word shows up here.
TEST(TelemetryContract, TableNamesNoSensitiveProperty) {
  for (const auto& [event, properties] : tc::allowedTelemetryEvents()) {
    for (const auto& [property, values] : properties) {
      for (auto word : tc::sensitivePropertyWords()) {
        EXPECT_EQ(property.find(word), std::string::npos) << event << "." << property;
      }
      for (const auto& v : values) EXPECT_LE(v.size(), tc::kMaxPropertyValueBytes);
    }
  }
  EXPECT_EQ(tc::sensitivePropertyWords().size(), 22u);
}

// n identical valid events; the defaults are a valid version and platform, so only the changed
// field decides the result.
tc::Batch batchOf(size_t events, std::string version = "0.4.0", std::string platform = "linux") {
  tc::Batch b;
  b.appVersion = std::move(version);
  b.platform = std::move(platform);
  for (size_t i = 0; i < events; ++i) b.events.push_back({"workspace_opened", {{"mode", "local"}}});
  return b;
}

TEST(TelemetryContract, AppVersionPattern) {
  // Accepted: three numbers with an optional -prerelease and +build; "1.2.3--" is accepted, so
  // hyphens may fill the prerelease.
  for (const char* ok : {"0.4.0", "1.2.3-beta.1", "1.2.3+build.7", "10.20.30-rc-1", "1.2.3--"}) {
    EXPECT_EQ(tc::ValidateBatch(batchOf(1, ok)), std::nullopt) << ok;
  }
  // The last one is 21 bytes, one over the limit; the rest fail on the form, on non-ASCII bytes,
  // or by being empty.
  for (const char* bad : {"v0.4.0", "0.4", "0.4.0-", "0.4.0\n", "0.4.0-be ta", "0.4.0-é", "", "1.2.3-abcdefghijklmno"}) {
    EXPECT_EQ(tc::ValidateBatch(batchOf(1, bad)), "invalid app version") << bad;
  }
  // Twenty bytes is the limit.
  EXPECT_EQ(tc::ValidateBatch(batchOf(1, "1.2.3-abcdefghijklmn")), std::nullopt);
}

TEST(TelemetryContract, ValidateBatchOrder) {
  EXPECT_EQ(tc::ValidateBatch(batchOf(1, "0.4.0", "windows")), std::nullopt);
  EXPECT_EQ(tc::ValidateBatch(batchOf(1, "0.4.0", "darwin")), std::nullopt);
  // The platform is matched case by case: "windows" passes, "Windows" does not.
  EXPECT_EQ(tc::ValidateBatch(batchOf(1, "0.4.0", "Windows")), "invalid platform");

  // Schema 2 with a bad version and a bad platform reports the schema, so the schema is checked
  // first. Then a bad version with no events reports the version, so the version is checked before
  // the size. The size must lie in 1..20.
  auto schema = batchOf(0, "bad", "bad");
  schema.schemaVersion = 2;
  EXPECT_EQ(tc::ValidateBatch(schema), "unsupported telemetry schema");
  EXPECT_EQ(tc::ValidateBatch(batchOf(0, "bad")), "invalid app version");
  EXPECT_EQ(tc::ValidateBatch(batchOf(0)), "invalid event batch size");
  EXPECT_EQ(tc::ValidateBatch(batchOf(21)), "invalid event batch size");
  EXPECT_EQ(tc::ValidateBatch(batchOf(20)), std::nullopt);

  // Events are checked in order and the first error wins: event 2's value is reported, not event
  // 3's unknown name.
  auto third = batchOf(4);
  third.events[2].properties = {{"mode", "remote"}};
  third.events[3].name = "nope";
  EXPECT_EQ(tc::ValidateBatch(third), R"(telemetry property "mode" has an invalid value)");
}

TEST(TelemetryContract, QuoteEscapes) {
  struct {
    std::string in;
    std::string want;
  } cases[] = {
      {"plain text", "\"plain text\""},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\x00\x1b\x7f", 3), R"("\x00\x1b\x7f")"},
      {"\xff\xe2\x82", R"("\xff\xe2\x82")"},
      {"caf\xc3\xa9 \xe2\x82\xac", "\"caf\xc3\xa9 \xe2\x82\xac\""},
      {"\xc2\x85\xc2\xa0\xe2\x80\x8b", R"("\u0085\u00a0\u200b")"},
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"},
  };
  for (const auto& c : cases) EXPECT_EQ(tc::quote(c.in), c.want) << c.want;
}

// The top-level members come out in a fixed order, and the properties in key order: action before
// feature, though feature was given first.
TEST(TelemetryContract, EncodeBatchOrdersMembers) {
  tc::Batch b = batchOf(0);
  b.events.push_back({"cloud_cta_clicked", {{"feature", "managed_ai"}, {"action", "open"}}});
  EXPECT_EQ(tc::encodeBatch(b),
            R"({"schema_version":1,"app_version":"0.4.0","platform":"linux","events":[{"name":"cloud_cta_clicked",)"
            R"("properties":{"action":"open","feature":"managed_ai"}}]})");
  // A name that is not valid UTF-8 makes the whole encoding fail with nullopt instead of being
  // escaped.
  b.events[0].name = "\xff";
  EXPECT_EQ(tc::encodeBatch(b), std::nullopt);
}

}  // namespace
