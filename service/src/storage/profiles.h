// Workspace profiles: the one local profile written by set-up and the cloud profiles that point at
// cloud workspaces of the same organisation. Owns the Profile record and its JSON, the rules that
// normalise a cloud address and a launch path, and the profile rows' life after set-up.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/context.h"
#include "common/error.h"

namespace tovana::storage {

class Store;
class Stmt;

extern const Sentinel errProfileNotFound;  // "desktop profile was not found"

// The instant written for a profile that was never checked, and for stored text that is not RFC 3339.
inline constexpr const char* kZeroInstantText = "0001-01-01T00:00:00Z";

struct Profile {
  std::string id;
  std::string kind;  // "local" or "cloud"
  std::string name;
  std::string organization;
  std::string scopeType;
  std::string scopeName;
  std::string divisionKey;
  std::string cloudURL;
  std::string launchPath;
  std::string launchURL;  // derived: cloudLaunchURL(cloudURL, launchPath)
  bool active = false;
  bool connectionOK = false;
  // Instants as RFC 3339 text (fraction trimmed); kZeroInstantText when absent or unreadable.
  std::string lastCheckedAt = kZeroInstantText;
  std::string createdAt = kZeroInstantText;
};

// Members in record order; empty optional texts and a false connection_ok are omitted.
nlohmann::ordered_json toJSON(const Profile& p);
// The inverse of toJSON (missing members stay empty); fails on a non-object or wrongly typed member.
Result<Profile> profileFromJSON(const nlohmann::json& j);

// The stored instant text as a Profile carries it: normalised RFC 3339, or the zero instant.
std::string profileInstantText(std::string_view stored);

Result<std::string> normalizeCloudURL(std::string_view text);
// A launch path as a manifest writes it, in its normalised form: escapes decoded, cleaned. A path
// that decodes to a control character, a backslash or invalid UTF-8 is refused: no launch address
// could carry it.
Result<std::string> normalizeLaunchPath(std::string_view text);
// A path already in normalised form (as stored), checked and cleaned but never decoded again, so
// that a decoded "%", "?" or blank keeps its meaning; nullopt when it is not such a path.
std::optional<std::string> normalisedLaunchPath(std::string_view path);
// The address followed by the normalised path, escaped again where a URL path needs it; empty
// unless both are set and the path is a normalised launch path.
std::string cloudLaunchURL(std::string_view cloudURL, std::string_view launchPath);

// Reads one Profile from a row selected with kProfileColumns.
Result<Profile> scanProfile(const Stmt& row);
extern const char* const kProfileColumns;

// Active first, then by creation.
Result<std::vector<Profile>> ListProfiles(const Context& ctx, Store& store);
// One profile by id; errProfileNotFound when there is none. (Named apart from the record type.)
Result<Profile> GetProfile(const Context& ctx, Store& store, std::string_view id);

struct UpsertResult {
  Profile profile;
  bool created = false;
};
// The launch paths given to these are in normalised form (normalizeLaunchPath's result).
Result<UpsertResult> UpsertCloudProfile(const Context& ctx, Store& store, std::string_view name,
                                        std::string_view organization, std::string_view cloudURL,
                                        bool connectionOK, std::string_view launchPath);
Status SetActiveProfile(const Context& ctx, Store& store, std::string_view id);
Result<Profile> SetCloudConnection(const Context& ctx, Store& store, std::string_view id, bool ok,
                                   std::string_view launchPath);
Status RemoveCloudProfile(const Context& ctx, Store& store, std::string_view id);

}  // namespace tovana::storage
