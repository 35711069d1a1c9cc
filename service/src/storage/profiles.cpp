/*
 * Keeps the store's profile rows and the text rules around them. Reads select kProfileColumns and
 * pass each row through scanProfile, which normalises the stored instants and derives launchURL
 * from the stored cloud address and launch path. Writes run through the Store's connection or
 * transaction helpers, and those that return a profile read it back with GetProfile so its derived
 * fields match a fresh read. Launch paths are stored in normalised form: normalizeLaunchPath
 * decodes and cleans input once, normalisedLaunchPath only checks and cleans stored text, and
 * escapeLaunchPath escapes it again when an address is built.
 */
#include "storage/profiles.h"

#include <nlohmann/json.hpp>

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include <optional>

#include "common/ids.h"
#include "common/paths.h"
#include "common/text.h"
#include "common/timefmt.h"
#include "storage/installation.h"
#include "storage/sql.h"
#include "storage/store.h"

namespace tovana::storage {

const Sentinel errProfileNotFound{"desktop profile was not found"};

// The order fixes the column numbers scanProfile reads; column 11 is wrapped in COALESCE, so a
// never-checked row reads as empty text and becomes the zero instant.
const char* const kProfileColumns =
    "id, kind, name, organization, scope_type, scope_name, division_key, cloud_url, launch_path, active, "
    "connection_ok, COALESCE(last_checked_at, ''), created_at";

namespace {

// Shared messages, so a refusal reads the same whichever check caught it.
const char* const kInvalidCloudURL = "cloud URL must be a valid HTTPS address";
const char* const kInvalidLaunchPath = "cloud launch path is invalid";

// A decoded path holds nothing that a launch address could not carry faithfully: no control
// character, no backslash (which browsers read as "/"), no invalid UTF-8.
bool launchableText(std::string_view path) {
  // Validity is checked first, so the byte loop below only sees well-formed UTF-8; bytes of 0x80
  // and above then pass, since they belong to multi-byte letters.
  if (!validUtf8(path)) return false;
  for (unsigned char c : path) {
    if (c < 0x20 || c == 0x7f || c == '\\') return false;
  }
  return true;
}

// Escapes every byte that may not stand in a URL path as it is (RFC 3986 pchar and "/"), so that
// a decoded blank, "?", "#", "%" or non-ASCII letter comes back as the same path text.
std::string escapeLaunchPath(std::string_view path) {
  // Each escaped byte becomes %XY with the high nibble first: a blank gives %20, '%' gives %25,
  // and the UTF-8 bytes 0xC3 0xA9 give %C3%A9. Letters, digits and kPlain stay as they are, so '/'
  // still separates segments.
  static const char* kHex = "0123456789ABCDEF";
  static constexpr std::string_view kPlain = "-._~!$&'()*+,;=:@/";
  std::string out;
  out.reserve(path.size());
  for (unsigned char c : path) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
        kPlain.find(static_cast<char>(c)) != std::string_view::npos) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

}  // namespace

std::string profileInstantText(std::string_view stored) {
  // Unreadable text, including the empty text of a never-checked row, maps to kZeroInstantText
  // instead of failing the read.
  if (!parseTimestamp(stored).has_value()) return kZeroInstantText;
  // Keep the text's own zone; drop trailing zeros of the fraction.
  std::string t(stored);
  // Index 10 is the date-time separator and the last character may be the zone letter; both are
  // upper-cased, so lower-case RFC 3339 text comes out in one form.
  if (t.size() > 10 && t[10] == 't') t[10] = 'T';
  if (!t.empty() && t.back() == 'z') t.back() = 'Z';
  // A fraction can only start at index 19, right after the seconds. Traced: '.500' keeps '.5';
  // '.000' loses every digit and then its dot as well; a zone written after the digits stays in
  // place.
  size_t dot = t.find('.', 19);
  if (dot == 19) {
    size_t end = dot + 1;
    while (end < t.size() && t[end] >= '0' && t[end] <= '9') end++;
    size_t last = end;
    while (last > dot + 1 && t[last - 1] == '0') last--;
    if (last == dot + 1) last = dot;
    t.erase(last, end - last);
  }
  return t;
}

// Optional texts and a false connection_ok are left out instead of written empty, while active and
// both instants are always written.
nlohmann::ordered_json toJSON(const Profile& p) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["id"] = p.id;
  j["kind"] = p.kind;
  j["name"] = p.name;
  j["organization"] = p.organization;
  if (!p.scopeType.empty()) j["scope_type"] = p.scopeType;
  if (!p.scopeName.empty()) j["scope_name"] = p.scopeName;
  if (!p.divisionKey.empty()) j["division_key"] = p.divisionKey;
  if (!p.cloudURL.empty()) j["cloud_url"] = p.cloudURL;
  if (!p.launchPath.empty()) j["launch_path"] = p.launchPath;
  if (!p.launchURL.empty()) j["launch_url"] = p.launchURL;
  j["active"] = p.active;
  if (p.connectionOK) j["connection_ok"] = true;
  j["last_checked_at"] = p.lastCheckedAt;
  j["created_at"] = p.createdAt;
  return j;
}

// A missing or null member leaves its field at the default, so even an empty object yields a
// Profile with zero instants; instants go through profileInstantText like stored text.
Result<Profile> profileFromJSON(const nlohmann::json& j) {
  if (!j.is_object()) return Error("profile is not a JSON object");
  Profile p;
  // The first wrongly typed member's error stops the parse through TOVANA_TRY, so later members
  // are not read.
  auto text = [&](const char* key, std::string& out) -> Status {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return {};
    if (!it->is_string()) return errorf("profile member {} is not text", key);
    out = it->get<std::string>();
    return {};
  };
  auto flag = [&](const char* key, bool& out) -> Status {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return {};
    if (!it->is_boolean()) return errorf("profile member {} is not a boolean", key);
    out = it->get<bool>();
    return {};
  };
  TOVANA_TRY(text("id", p.id));
  TOVANA_TRY(text("kind", p.kind));
  TOVANA_TRY(text("name", p.name));
  TOVANA_TRY(text("organization", p.organization));
  TOVANA_TRY(text("scope_type", p.scopeType));
  TOVANA_TRY(text("scope_name", p.scopeName));
  TOVANA_TRY(text("division_key", p.divisionKey));
  TOVANA_TRY(text("cloud_url", p.cloudURL));
  TOVANA_TRY(text("launch_path", p.launchPath));
  TOVANA_TRY(text("launch_url", p.launchURL));
  TOVANA_TRY(flag("active", p.active));
  TOVANA_TRY(flag("connection_ok", p.connectionOK));
  std::string checked, created;
  TOVANA_TRY(text("last_checked_at", checked));
  TOVANA_TRY(text("created_at", created));
  p.lastCheckedAt = profileInstantText(checked);
  p.createdAt = profileInstantText(created);
  return p;
}

Result<std::string> normalizeCloudURL(std::string_view text) {
  std::string t = trim(text);
  auto parsed = boost::urls::parse_uri(t);
  if (!parsed) return Error(kInvalidCloudURL);
  const boost::urls::url_view& u = *parsed;
  if (asciiLower(u.scheme()) != "https" || !u.has_authority() || u.encoded_host().empty() || u.has_userinfo()) {
    return Error(kInvalidCloudURL);
  }
  // Host and port exactly as written: no case folding, no default-port removal.
  std::string out = "https://" + std::string(u.encoded_authority());
  while (!out.empty() && out.back() == '/') out.pop_back();
  return out;
}

Result<std::string> normalizeLaunchPath(std::string_view text) {
  std::string t = trim(text);
  // The backslash is checked here on the raw text, before parsing; launchableText below checks it
  // again after decoding, where %5C turns into one.
  if (t.empty() || t[0] != '/' || t.find('\\') != std::string::npos) return Error(kInvalidLaunchPath);
  auto parsed = boost::urls::parse_uri_reference(t);
  if (!parsed) return Error(kInvalidLaunchPath);
  const boost::urls::url_view& u = *parsed;
  // A leading '//' parses as an authority and is refused here, so the path can never name another
  // host.
  if (u.has_scheme() || u.has_authority() || !u.encoded_query().empty() || !u.encoded_fragment().empty()) {
    return Error(kInvalidLaunchPath);
  }
  // u.path() is the percent-decoded path, so escapes are decoded here, once, and the result holds
  // the decoded text.
  std::string path = cleanRootedPath(u.path());
  if (!launchableText(path)) return Error(kInvalidLaunchPath);
  return path;
}

// Nothing is decoded: a stored '%41' stays those three characters, and cloudLaunchURL escapes it
// to '%2541', keeping the text as stored.
std::optional<std::string> normalisedLaunchPath(std::string_view path) {
  if (path.empty() || path[0] != '/' || !launchableText(path)) return std::nullopt;
  return cleanRootedPath(path);
}

std::string cloudLaunchURL(std::string_view cloudURL, std::string_view launchPath) {
  if (cloudURL.empty() || launchPath.empty()) return "";
  auto path = normalisedLaunchPath(launchPath);
  if (!path) return "";
  std::string base(cloudURL);
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base + escapeLaunchPath(*path);
}

Result<Profile> scanProfile(const Stmt& row) {
  // Column 11 is skipped because COALESCE already turns its NULL into empty text.
  for (int col : {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 12}) {
    if (row.isNull(col)) return errorf("column {} is NULL", col);
  }
  Profile p;
  p.id = row.text(0);
  p.kind = row.text(1);
  p.name = row.text(2);
  p.organization = row.text(3);
  p.scopeType = row.text(4);
  p.scopeName = row.text(5);
  p.divisionKey = row.text(6);
  p.cloudURL = row.text(7);
  p.launchPath = row.text(8);
  // Only the stored value 1 counts as true; any other number reads as false.
  p.active = row.int64(9) == 1;
  p.connectionOK = row.int64(10) == 1;
  p.lastCheckedAt = profileInstantText(row.textView(11));
  p.createdAt = profileInstantText(row.textView(12));
  // launchURL is never stored; it is derived on every read and is empty when either part is empty
  // or the stored path fails normalisedLaunchPath.
  p.launchURL = cloudLaunchURL(p.cloudURL, p.launchPath);
  return p;
}

Result<std::vector<Profile>> ListProfiles(const Context& ctx, Store& store) {
  return store.withConn(ctx, [&](Conn& c) -> Result<std::vector<Profile>> {
    auto st = c.prepare(fmt::format("SELECT {} FROM profiles ORDER BY active DESC, created_at ASC", kProfileColumns));
    if (!st.ok()) return st.error().wrap("list desktop profiles");
    std::vector<Profile> out;
    for (;;) {
      auto row = st->step();
      if (!row.ok()) {
        // A failure on the first step is the query's; a later one is the cursor's.
        if (out.empty()) return row.error().wrap("list desktop profiles");
        return row.error();
      }
      if (!*row) break;
      auto p = scanProfile(*st);
      if (!p.ok()) return p.error().wrap("scan desktop profile");
      out.push_back(std::move(*p));
    }
    return out;
  });
}

Result<Profile> GetProfile(const Context& ctx, Store& store, std::string_view id) {
  return store.withConn(ctx, [&](Conn& c) -> Result<Profile> {
    auto st = c.prepare(fmt::format("SELECT {} FROM profiles WHERE id = ?", kProfileColumns));
    if (!st.ok()) return st.error().wrap("read desktop profile");
    st->bind(1, id);
    auto row = st->step();
    if (!row.ok()) return row.error().wrap("read desktop profile");
    // The sentinel itself, unwrapped, so callers can compare the error with errProfileNotFound.
    if (!*row) return errProfileNotFound;
    auto p = scanProfile(*st);
    if (!p.ok()) return p.error().wrap("read desktop profile");
    return p;
  });
}

Result<UpsertResult> UpsertCloudProfile(const Context& ctx, Store& store, std::string_view name,
                                        std::string_view organization, std::string_view cloudURL,
                                        bool connectionOK, std::string_view launchPath) {
  // The launch path must already be in normalised form; it is only checked and cleaned here, never
  // decoded.
  std::string cleanName = trim(name), cleanOrg = trim(organization);
  if (cleanName.empty() || cleanOrg.empty()) return Error("cloud profile name and organization are required");
  TOVANA_ASSIGN(std::string url, normalizeCloudURL(cloudURL));
  auto path = normalisedLaunchPath(launchPath);
  if (!path) return Error(kInvalidLaunchPath);

  TOVANA_TRY(ListProfiles(ctx, store));
  TOVANA_ASSIGN(std::optional<InstallationRow> inst, readInstallation(ctx, store));
  // The installation row supplies installation_id for a new row, so cloud profiles can only be
  // added once set-up has completed.
  if (!inst || !inst->setupComplete) return Error("complete local setup before adding a cloud profile");

  std::string now = store.nowText();
  const int64_t ok = connectionOK ? 1 : 0;
  // A cloud profile is found by its normalised address: the same address given again updates the
  // existing row instead of adding a second one.
  auto found = store.withConn(ctx, [&](Conn& c) -> Result<std::optional<std::string>> {
    TOVANA_ASSIGN(Stmt st, c.prepare("SELECT id FROM profiles WHERE kind = 'cloud' AND cloud_url = ?"));
    st.bind(1, url);
    TOVANA_ASSIGN(bool row, st.step());
    if (!row) return std::optional<std::string>();
    return std::optional<std::string>(st.text(0));
  });
  if (!found.ok()) return found.error().wrap("find cloud profile");

  UpsertResult out;
  std::string id;
  if (!*found) {
    TOVANA_ASSIGN(id, newID());
    auto ins = store.withConn(ctx, [&](Conn& c) {
      // A new cloud profile starts inactive, with last_checked_at and created_at both set to the
      // same now.
      return c.run(
          "INSERT INTO profiles (id, installation_id, kind, name, organization, cloud_url, launch_path, active, "
          "connection_ok, last_checked_at, created_at) VALUES (?, ?, 'cloud', ?, ?, ?, ?, 0, ?, ?, ?)",
          id, inst->id, cleanName, cleanOrg, url, *path, ok, now, now);
    });
    if (!ins.ok()) return ins.error().wrap("create cloud profile");
    out.created = true;
  } else {
    id = **found;
    auto upd = store.withConn(ctx, [&](Conn& c) {
      // The update leaves cloud_url, active and created_at as they were.
      return c.run(
          "UPDATE profiles SET name = ?, organization = ?, connection_ok = ?, last_checked_at = ?, launch_path = ? "
          "WHERE id = ?",
          cleanName, cleanOrg, ok, now, *path, id);
    });
    if (!upd.ok()) return upd.error().wrap("update cloud profile");
  }
  // Read back, so the result carries the derived launchURL and normalised instant text.
  TOVANA_ASSIGN(out.profile, GetProfile(ctx, store, id));
  return out;
}

Status SetActiveProfile(const Context& ctx, Store& store, std::string_view id) {
  // Both updates run in one transaction after the existence check, so an unknown id leaves the
  // current active profile in place.
  return store.transaction(ctx, [&](Conn& c) -> Status {
    TOVANA_ASSIGN(int64_t n, c.queryInt("SELECT COUNT(*) FROM profiles WHERE id = ?", id));
    if (n != 1) return Error("profile was not found");
    TOVANA_TRY(c.run("UPDATE profiles SET active = 0 WHERE active = 1"));
    TOVANA_TRY(c.run("UPDATE profiles SET active = 1 WHERE id = ?", id));
    return {};
  });
}

Result<Profile> SetCloudConnection(const Context& ctx, Store& store, std::string_view id, bool ok,
                                   std::string_view launchPath) {
  TOVANA_ASSIGN(Profile current, GetProfile(ctx, store, id));
  if (current.kind != "cloud") return Error("only cloud profiles can be checked");
  // An empty path keeps the stored one.
  std::string path;
  // When the stored path is empty as well, path stays empty and launch_path is written as empty
  // text.
  if (const std::string_view given = launchPath.empty() ? current.launchPath : launchPath; !given.empty()) {
    auto normalised = normalisedLaunchPath(given);
    if (!normalised) return Error(kInvalidLaunchPath);
    path = *normalised;
  }
  std::string now = store.nowText();
  auto upd = store.withConn(ctx, [&](Conn& c) {
    return c.run("UPDATE profiles SET connection_ok = ?, last_checked_at = ?, launch_path = ? WHERE id = ?",
                 int64_t{ok ? 1 : 0}, now, path, id);
  });
  if (!upd.ok()) return upd.error().wrap("update cloud connection");
  return GetProfile(ctx, store, id);
}

Status RemoveCloudProfile(const Context& ctx, Store& store, std::string_view id) {
  return store.transaction(ctx, [&](Conn& c) -> Status {
    TOVANA_ASSIGN(Stmt st, c.prepare("SELECT kind, active FROM profiles WHERE id = ?"));
    st.bind(1, id);
    TOVANA_ASSIGN(bool row, st.step());
    if (!row) return errProfileNotFound;
    std::string kind = st.text(0);
    bool active = st.int64(1) == 1;
    // Replacing the statement ends the SELECT before the writes below run on the same connection.
    st = Stmt();
    if (kind != "cloud") return Error("local profile cannot be removed");
    // An active cloud profile hands the active flag to the local profile; changes() must be
    // exactly 1, so the delete is only reached when one local row took over.
    if (active) {
      TOVANA_TRY(c.run("UPDATE profiles SET active = 0 WHERE id = ?", id));
      TOVANA_TRY(c.run("UPDATE profiles SET active = 1 WHERE kind = 'local'"));
      if (c.changes() != 1) return Error("local recovery profile was not found");
    }
    TOVANA_TRY(c.run("DELETE FROM profiles WHERE id = ?", id));
    return {};
  });
}

}  // namespace tovana::storage
