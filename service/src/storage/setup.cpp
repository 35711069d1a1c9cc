/*
 * Validates and performs first-run setup in one immediate write transaction, and answers the
 * bootstrap and sign-in requests from the same store. Setup validates the request and hashes the
 * password, then takes a connection. Inside the transaction it replays the stored response for a
 * known idempotency key, refuses once an installation is complete, and otherwise inserts the
 * installation, profile and administrator rows. It then records the encoded response under the
 * key. setupResponseFromJSON reads the members that toJSON(SetupResponse) writes, which is how a
 * replay returns the first answer.
 */
#include "storage/setup.h"

#include <nlohmann/json.hpp>

#include "common/ids.h"
#include "common/mail_address.h"
#include "common/text.h"
#include "storage/installation.h"
#include "storage/passwords.h"
#include "storage/sql.h"
#include "storage/store.h"

namespace tovana::storage {

const Sentinel errAlreadyConfigured{"desktop installation is already configured"};
const Sentinel errInvalidCredentials{"email or password is incorrect"};

namespace {

// The value is trimmed before the test, so "   " fails just like an empty value, with a message
// such as "organization is required".
Status required(std::string_view value, const char* name) {
  if (trim(value).empty()) return errorf("{} is required", name);
  return {};
}

}  // namespace

Status validateSetup(const SetupRequest& r) {
  // The first failing rule returns. A request missing both organization and scope_type reports
  // organization, and an empty scope_type gets "scope_type is required" rather than the division
  // message.
  TOVANA_TRY(required(r.idempotencyKey, "idempotency_key"));
  TOVANA_TRY(required(r.organization, "organization"));
  TOVANA_TRY(required(r.workspaceName, "workspace_name"));
  TOVANA_TRY(required(r.scopeType, "scope_type"));
  TOVANA_TRY(required(r.scopeName, "scope_name"));
  TOVANA_TRY(required(r.adminName, "admin_name"));
  TOVANA_TRY(required(r.adminEmail, "admin_email"));
  // The comparison uses the untrimmed value, so " division" passes the required check but fails
  // here.
  if (r.scopeType != "division" && r.scopeType != "municipality") {
    return Error("scope_type must be division or municipality");
  }
  // Telemetry has no required check, so an empty value gets this message.
  if (r.telemetry != "enabled" && r.telemetry != "disabled") return Error("telemetry must be enabled or disabled");
  // Only a bare address passes: the parser's address must be the whole input.
  std::string email = trim(r.adminEmail);
  auto addr = parseMailAddress(email);
  if (!addr || !equalFold(*addr, email)) return Error("administrator email is invalid");
  // Code points are counted, not bytes, so a password of twelve accented letters passes even
  // though it takes more than twelve bytes.
  if (codePointCount(r.adminPassword) < 12) {
    return Error("administrator password must contain at least 12 characters");
  }
  return {};
}

nlohmann::ordered_json toJSON(const SetupResponse& r) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["installation_id"] = r.installationID;
  j["workspace"] = toJSON(r.workspace);
  j["admin_id"] = r.adminID;
  j["telemetry"] = r.telemetry;
  return j;
}

nlohmann::ordered_json toJSON(const BootstrapResponse& r) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["setup_complete"] = r.setupComplete;
  j["vault_state"] = r.vaultState;
  if (!r.installationID.empty()) j["installation_id"] = r.installationID;
  j["telemetry"] = r.telemetry;
  // The key is always present as an array, even when there are no profiles.
  j["profiles"] = nlohmann::ordered_json::array();
  for (const auto& p : r.profiles) j["profiles"].push_back(toJSON(p));
  if (r.active) j["active_profile"] = toJSON(*r.active);
  return j;
}

Result<SetupResponse> setupResponseFromJSON(std::string_view text) {
  nlohmann::json j;
  try {
    j = nlohmann::json::parse(text);
  } catch (const std::exception& e) {
    return Error(e.what());
  }
  if (!j.is_object()) return Error("setup response is not a JSON object");
  SetupResponse r;
  // For each text member, an absent or null value leaves the empty default, and any other
  // non-string type fails the whole decode.
  for (auto [key, out] : {std::pair<const char*, std::string*>{"installation_id", &r.installationID},
                          {"admin_id", &r.adminID},
                          {"telemetry", &r.telemetry}}) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) continue;
    if (!it->is_string()) return errorf("setup response member {} is not text", key);
    *out = it->get<std::string>();
  }
  // An absent or null workspace leaves a default Profile.
  if (auto it = j.find("workspace"); it != j.end() && !it->is_null()) {
    TOVANA_ASSIGN(r.workspace, profileFromJSON(*it));
  }
  return r;
}

Result<SetupResponse> Setup(const Context& ctx, Store& store, const SetupRequest& r) {
  TOVANA_TRY(validateSetup(r));
  // Validation and hashing run before BEGIN IMMEDIATE, so the write lock is not held while
  // hashing, and replays pay for both too.
  TOVANA_ASSIGN(std::string hash, hashPassword(r.adminPassword));

  auto lease = store.lease(ctx);
  if (!lease.ok()) return lease.error().wrap("start setup transaction");
  Conn& c = lease->conn();
  // IMMEDIATE takes the write lock at the start, so two concurrent setups run one after the other.
  // The second then sees the first one's setup_requests row or its completed installation.
  if (auto b = c.exec("BEGIN IMMEDIATE"); !b.ok()) return b.error().wrap("start setup transaction");
  // Every failure inside the body returns through the single path below that rolls back.
  auto body = [&]() -> Result<SetupResponse> {
    {
      // The block ends the statement's life, returning it to the cache before the next queries.
      // The key is checked before the completed-installation test, so a repeat with the same key
      // gets its original answer, not errAlreadyConfigured.
      auto st = c.prepare("SELECT response_json FROM setup_requests WHERE idempotency_key = ?");
      if (!st.ok()) return st.error().wrap("check prior setup request");
      st->bind(1, r.idempotencyKey);
      auto row = st->step();
      if (!row.ok()) return row.error().wrap("check prior setup request");
      if (*row) {
        // textView is only valid while the statement lives, so it is decoded here. The replay then
        // commits the read-only transaction below.
        auto prior = setupResponseFromJSON(st->textView(0));
        if (!prior.ok()) return prior.error().wrap("decode prior setup response");
        return prior;
      }
    }
    auto done = c.queryInt("SELECT COUNT(*) FROM installations WHERE setup_complete = 1");
    if (!done.ok()) return done.error().wrap("check setup state");
    if (*done > 0) return errAlreadyConfigured;

    TOVANA_ASSIGN(std::string installationID, newID());
    TOVANA_ASSIGN(std::string profileID, newID());
    TOVANA_ASSIGN(std::string adminID, newID());
    // One timestamp is shared by every inserted row and the response.
    const std::string now = store.nowText();

    if (auto s = c.run("INSERT INTO installations (id, telemetry_preference, setup_complete, created_at, updated_at) "
                       "VALUES (?, ?, 1, ?, ?)",
                       installationID, r.telemetry, now, now);
        !s.ok()) {
      return s.error().wrap("create installation");
    }
    if (auto s = c.run("INSERT INTO profiles (id, installation_id, kind, name, organization, scope_type, scope_name, "
                       "division_key, active, created_at) VALUES (?, ?, 'local', ?, ?, ?, ?, ?, 1, ?)",
                       profileID, installationID, r.workspaceName, r.organization, r.scopeType, r.scopeName,
                       r.divisionKey, now);
        !s.ok()) {
      return s.error().wrap("create local profile");
    }
    if (auto s = c.run("INSERT INTO administrators (id, profile_id, name, email, password_hash, role, created_at) "
                       "VALUES (?, ?, ?, ?, ?, 'admin', ?)",
                       adminID, profileID, r.adminName, normalizeEmail(r.adminEmail), hash, now);
        !s.ok()) {
      return s.error().wrap("create administrator");
    }

    SetupResponse resp;
    resp.installationID = installationID;
    resp.adminID = adminID;
    resp.telemetry = r.telemetry;
    Profile& p = resp.workspace;
    p.id = profileID;
    p.kind = "local";
    p.name = r.workspaceName;
    p.organization = r.organization;
    p.scopeType = r.scopeType;
    p.scopeName = r.scopeName;
    p.divisionKey = r.divisionKey;
    p.active = true;
    p.createdAt = profileInstantText(now);
    std::string encoded;
    try {
      // dump throws on text it cannot encode as UTF-8. The exception becomes an error, so the
      // transaction rolls back.
      encoded = toJSON(resp).dump();
    } catch (const std::exception& e) {
      return Error(e.what()).wrap("encode setup response");
    }
    // The response is written in the same transaction as the rows, so the key and the rows commit
    // together or not at all.
    if (auto s = c.run("INSERT INTO setup_requests (idempotency_key, response_json, created_at) VALUES (?, ?, ?)",
                       r.idempotencyKey, encoded, now);
        !s.ok()) {
      return s.error().wrap("record setup request");
    }
    return resp;
  };
  auto out = body();
  if (!out.ok()) {
    (void)c.exec("ROLLBACK");
    return out;
  }
  if (auto cm = c.exec("COMMIT"); !cm.ok()) {
    (void)c.exec("ROLLBACK");
    return cm.error().wrap("commit setup");
  }
  return out;
}

Result<BootstrapResponse> Bootstrap(const Context& ctx, Store& store) {
  TOVANA_ASSIGN(std::vector<Profile> profiles, ListProfiles(ctx, store));
  BootstrapResponse out;
  // This function always sets vaultState to "unlocked".
  out.vaultState = "unlocked";
  out.profiles = std::move(profiles);
  TOVANA_ASSIGN(std::optional<InstallationRow> inst, readInstallation(ctx, store));
  // Without an installation row, the profiles are still returned, with setupComplete false and
  // telemetry "undecided".
  if (!inst) return out;
  out.installationID = inst->id;
  out.telemetry = inst->telemetry;
  out.setupComplete = inst->setupComplete;
  // The first active profile in list order becomes active_profile.
  for (const auto& p : out.profiles) {
    if (p.active) {
      out.active = p;
      break;
    }
  }
  return out;
}

Result<std::string> Authenticate(const Context& ctx, Store& store, std::string_view email,
                                 std::string_view password) {
  const std::string normalized = normalizeEmail(email);
  auto row = store.withConn(ctx, [&](Conn& c) -> Result<std::optional<std::pair<std::string, std::string>>> {
    // When several rows match ignoring case, the earliest created one is used.
    TOVANA_ASSIGN(Stmt st, c.prepare("SELECT id, password_hash FROM administrators WHERE email = ? COLLATE NOCASE "
                                     "ORDER BY created_at LIMIT 1"));
    st.bind(1, normalized);
    TOVANA_ASSIGN(bool found, st.step());
    if (!found) return std::optional<std::pair<std::string, std::string>>();
    return std::optional<std::pair<std::string, std::string>>(std::pair(st.text(0), st.text(1)));
  });
  // A database failure is dropped here and answered the same as an unknown email.
  if (!row.ok() || !*row) return errInvalidCredentials;
  if (!verifyPassword((*row)->second, password)) return errInvalidCredentials;
  return (*row)->first;
}

}  // namespace tovana::storage
