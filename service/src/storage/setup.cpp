#include "storage/setup.h"

#include "common/ids.h"
#include "common/text.h"
#include "storage/passwords.h"
#include "storage/sql.h"
#include "storage/store.h"

namespace tovana::storage {

const Sentinel errAlreadyConfigured{"desktop installation is already configured"};
const Sentinel errInvalidCredentials{"email or password is incorrect"};

namespace {

// A recursive-descent reader of the RFC 5322 address grammar (with UTF-8 text as RFC 6532 allows).
// It knows mailboxes with and without display names, comments and folding white space; a group
// or a list is not one address and is refused.
class MailParser {
 public:
  explicit MailParser(std::string_view s) : s_(s) {}

  std::optional<std::string> mailbox() {
    std::string addr;
    size_t start = i_;
    if (addrSpec(addr) && atEnd()) return addr;
    i_ = start;
    addr.clear();
    // name-addr: an optional phrase, then an angle address.
    phrase();
    if (peek() == ':') return std::nullopt;  // a group
    if (!cfws() || !eat('<') || !addrSpec(addr) || !eat('>') || !cfws() || !atEnd()) return std::nullopt;
    return addr;
  }

 private:
  bool atEnd() const { return i_ == s_.size(); }
  int peek() const { return atEnd() ? -1 : static_cast<unsigned char>(s_[i_]); }
  bool eat(char c) {
    if (peek() != static_cast<unsigned char>(c)) return false;
    i_++;
    return true;
  }
  static bool wsp(int c) { return c == ' ' || c == '\t'; }
  static bool atext(int c) {
    if (c < 0) return false;
    if (c >= 0x80) return true;
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    return std::string_view("!#$%&'*+-/=?^_`{|}~").find(static_cast<char>(c)) != std::string_view::npos;
  }
  static bool vchar(int c) { return (c >= 0x21 && c <= 0x7e) || c >= 0x80; }

  // Folding white space: blanks, and a line break only when a blank follows it.
  bool fws() {
    bool any = false;
    for (;;) {
      if (wsp(peek())) {
        i_++;
        any = true;
      } else if (i_ + 2 < s_.size() && s_[i_] == '\r' && s_[i_ + 1] == '\n' && wsp(s_[i_ + 2])) {
        i_ += 3;
        any = true;
      } else {
        return any;
      }
    }
  }
  bool comment() {
    if (!eat('(')) return false;
    int depth = 1;
    while (depth > 0) {
      if (atEnd()) return false;
      int c = peek();
      if (c == '\\') {
        i_++;
        if (atEnd()) return false;
        i_++;
      } else if (c == '(') {
        i_++;
        depth++;
      } else if (c == ')') {
        i_++;
        depth--;
      } else if (fws()) {
      } else if (vchar(c)) {
        i_++;
      } else {
        return false;
      }
    }
    return true;
  }
  // Optional comments and folding white space; false only for a malformed comment.
  bool cfws() {
    for (;;) {
      fws();
      if (peek() != '(') return true;
      if (!comment()) return false;
    }
  }
  bool dotAtomText(std::string& out) {
    size_t start = i_;
    for (;;) {
      size_t seg = i_;
      while (atext(peek())) i_++;
      if (i_ == seg) {
        i_ = start;
        return false;
      }
      if (peek() != '.') break;
      i_++;
    }
    out.append(s_.substr(start, i_ - start));
    return true;
  }
  bool quotedString(std::string& out) {
    if (!eat('"')) return false;
    for (;;) {
      if (atEnd()) return false;
      int c = peek();
      if (c == '"') {
        i_++;
        return true;
      }
      if (c == '\\') {
        i_++;
        int q = peek();
        if (!vchar(q) && !wsp(q)) return false;
        out.push_back(s_[i_++]);
      } else if (size_t before = i_; fws()) {
        out.append(s_.substr(before, i_ - before));
      } else if (c == 33 || (c >= 35 && c <= 91) || (c >= 93 && c <= 126) || c >= 0x80) {
        out.push_back(s_[i_++]);
      } else {
        return false;
      }
    }
  }
  bool domainLiteral(std::string& out) {
    size_t start = i_;
    if (!eat('[')) return false;
    for (;;) {
      fws();
      int c = peek();
      if (c == ']') {
        i_++;
        out.append(s_.substr(start, i_ - start));
        return true;
      }
      if ((c >= 33 && c <= 90) || (c >= 94 && c <= 126) || c >= 0x80) {
        i_++;
      } else {
        return false;
      }
    }
  }
  bool addrSpec(std::string& out) {
    if (!cfws()) return false;
    std::string local;
    if (peek() == '"') {
      if (!quotedString(local)) return false;
    } else if (!dotAtomText(local)) {
      return false;
    }
    if (!cfws() || !eat('@') || !cfws()) return false;
    std::string domain;
    if (peek() == '[') {
      if (!domainLiteral(domain)) return false;
    } else if (!dotAtomText(domain)) {
      return false;
    }
    if (!cfws()) return false;
    out = local + "@" + domain;
    return true;
  }
  // Words (atoms or quoted strings, with the obsolete "." allowed between them).
  void phrase() {
    for (;;) {
      size_t before = i_;
      if (!cfws()) {
        i_ = before;
        return;
      }
      std::string ignored;
      if (peek() == '"') {
        if (!quotedString(ignored)) {
          i_ = before;
          return;
        }
      } else if (atext(peek()) || (peek() == '.' && before > 0)) {
        while (atext(peek()) || peek() == '.') i_++;
      } else {
        i_ = before;
        return;
      }
    }
  }

  std::string_view s_;
  size_t i_ = 0;
};

Status required(std::string_view value, const char* name) {
  if (trim(value).empty()) return errorf("{} is required", name);
  return {};
}

}  // namespace

std::optional<std::string> parseMailAddress(std::string_view text) {
  if (!validUtf8(text)) return std::nullopt;
  return MailParser(text).mailbox();
}

std::string normalizeEmail(std::string_view text) { return toLowerSimple(trim(text)); }

Status validateSetup(const SetupRequest& r) {
  TOVANA_TRY(required(r.idempotencyKey, "idempotency_key"));
  TOVANA_TRY(required(r.organization, "organization"));
  TOVANA_TRY(required(r.workspaceName, "workspace_name"));
  TOVANA_TRY(required(r.scopeType, "scope_type"));
  TOVANA_TRY(required(r.scopeName, "scope_name"));
  TOVANA_TRY(required(r.adminName, "admin_name"));
  TOVANA_TRY(required(r.adminEmail, "admin_email"));
  if (r.scopeType != "division" && r.scopeType != "municipality") {
    return Error("scope_type must be division or municipality");
  }
  if (r.telemetry != "enabled" && r.telemetry != "disabled") return Error("telemetry must be enabled or disabled");
  // Only a bare address passes: the parser's address must be the whole input.
  std::string email = trim(r.adminEmail);
  auto addr = parseMailAddress(email);
  if (!addr || !equalFold(*addr, email)) return Error("administrator email is invalid");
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
  for (auto [key, out] : {std::pair<const char*, std::string*>{"installation_id", &r.installationID},
                          {"admin_id", &r.adminID},
                          {"telemetry", &r.telemetry}}) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) continue;
    if (!it->is_string()) return errorf("setup response member {} is not text", key);
    *out = it->get<std::string>();
  }
  if (auto it = j.find("workspace"); it != j.end() && !it->is_null()) {
    TOVANA_ASSIGN(r.workspace, profileFromJSON(*it));
  }
  return r;
}

Result<SetupResponse> Setup(const Context& ctx, Store& store, const SetupRequest& r) {
  TOVANA_TRY(validateSetup(r));
  TOVANA_ASSIGN(std::string hash, hashPassword(r.adminPassword));

  auto lease = store.lease(ctx);
  if (!lease.ok()) return lease.error().wrap("start setup transaction");
  Conn& c = lease->conn();
  if (auto b = c.exec("BEGIN IMMEDIATE"); !b.ok()) return b.error().wrap("start setup transaction");
  auto body = [&]() -> Result<SetupResponse> {
    {
      auto st = c.prepare("SELECT response_json FROM setup_requests WHERE idempotency_key = ?");
      if (!st.ok()) return st.error().wrap("check prior setup request");
      st->bind(1, r.idempotencyKey);
      auto row = st->step();
      if (!row.ok()) return row.error().wrap("check prior setup request");
      if (*row) {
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
      encoded = toJSON(resp).dump();
    } catch (const std::exception& e) {
      return Error(e.what()).wrap("encode setup response");
    }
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

Result<std::optional<InstallationRow>> readInstallation(const Context& ctx, Store& store) {
  auto r = store.withConn(ctx, [&](Conn& c) -> Result<std::optional<InstallationRow>> {
    TOVANA_ASSIGN(Stmt st,
                  c.prepare("SELECT id, telemetry_preference, setup_complete FROM installations ORDER BY created_at "
                            "LIMIT 1"));
    TOVANA_ASSIGN(bool row, st.step());
    if (!row) return std::optional<InstallationRow>();
    return std::optional<InstallationRow>(InstallationRow{st.text(0), st.text(1), st.int64(2) == 1});
  });
  if (!r.ok()) return r.error().wrap("read desktop bootstrap state");
  return r;
}

Result<BootstrapResponse> Bootstrap(const Context& ctx, Store& store) {
  TOVANA_ASSIGN(std::vector<Profile> profiles, ListProfiles(ctx, store));
  BootstrapResponse out;
  out.vaultState = "unlocked";
  out.profiles = std::move(profiles);
  TOVANA_ASSIGN(std::optional<InstallationRow> inst, readInstallation(ctx, store));
  if (!inst) return out;
  out.installationID = inst->id;
  out.telemetry = inst->telemetry;
  out.setupComplete = inst->setupComplete;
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
    TOVANA_ASSIGN(Stmt st, c.prepare("SELECT id, password_hash FROM administrators WHERE email = ? COLLATE NOCASE "
                                     "ORDER BY created_at LIMIT 1"));
    st.bind(1, normalized);
    TOVANA_ASSIGN(bool found, st.step());
    if (!found) return std::optional<std::pair<std::string, std::string>>();
    return std::optional<std::pair<std::string, std::string>>(std::pair(st.text(0), st.text(1)));
  });
  if (!row.ok() || !*row) return errInvalidCredentials;
  if (!verifyPassword((*row)->second, password)) return errInvalidCredentials;
  return (*row)->first;
}

Result<LocalContext> loadLocalContext(const Context& ctx, Store& store) {
  auto r = store.withConn(ctx, [&](Conn& c) -> Result<LocalContext> {
    TOVANA_ASSIGN(Stmt st, c.prepare("SELECT p.id, a.id FROM profiles p JOIN administrators a ON a.profile_id = p.id "
                                     "WHERE p.kind = 'local' ORDER BY p.created_at, a.created_at LIMIT 1"));
    TOVANA_ASSIGN(bool row, st.step());
    if (!row) return Error("no local profile with an administrator");
    return LocalContext{st.text(0), st.text(1)};
  });
  if (!r.ok()) return r.error().wrap("read local workspace context");
  return r;
}

}  // namespace tovana::storage
