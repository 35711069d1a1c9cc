// The analytics event contract: the closed table of events, their properties and allowed values,
// the batch envelope, and the two checks that enforce them. Pure and immutable; it depends on
// nothing else of the service so every layer that handles events can apply the same rules.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace tovana::telemetry_contract {

// Properties arrive as any JSON value per name; nlohmann::json objects keep their members sorted
// by name, which is also the order they are stored and sent in.
using Properties = nlohmann::json;

struct Event {
  std::string name;
  Properties properties = Properties::object();
};

struct Batch {
  int64_t schemaVersion = 1;
  std::string appVersion;
  std::string platform;
  std::vector<Event> events;
};

inline constexpr size_t kMaxPropertyValueBytes = 48;
inline constexpr size_t kMaxAppVersionBytes = 20;
inline constexpr size_t kMaxBatchEvents = 20;

using AllowedEvents = std::map<std::string, std::map<std::string, std::set<std::string>>>;
const AllowedEvents& allowedTelemetryEvents();
const std::vector<std::string_view>& sensitivePropertyWords();

// nullopt on success, else the message of the first failed check. A null or absent properties
// value counts as no properties; anything else that is not an object fails the count check.
std::optional<std::string> ValidateEvent(std::string_view name, const Properties& properties);
std::optional<std::string> ValidateBatch(const Batch& batch);

// Three dot-separated numbers, optionally "-" or "+" and a word of letters, digits, dots, hyphens.
bool matchesAppVersion(std::string_view version);

// The value in double quotes with backslash escapes for quotes, backslashes, control bytes,
// invalid UTF-8 bytes and other non-printable code points; printable text as it is.
std::string quote(std::string_view text);

// The batch as sent: members in envelope order, each event's properties sorted by name;
// nullopt when some text cannot be encoded.
std::optional<std::string> encodeBatch(const Batch& batch);

}  // namespace tovana::telemetry_contract
