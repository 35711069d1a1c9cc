#include "domain/voters.h"

#include <fmt/format.h>

#include <algorithm>

#include "common/ids.h"
#include "common/text.h"
#include "domain/elections.h"
#include "domain/queries.h"
#include "xlsx/writer.h"

namespace tovana::domain {

using storage::Conn;
using storage::Stmt;
using storage::Store;

const Sentinel errVoterNotFound{"voter was not found"};
const Sentinel errDuplicateRegnum{"a voter with this registration number already exists"};

namespace {

// trim, skipped for text that starts and ends with a printable ASCII character (never white
// space), as almost every field does.
void trimInPlace(std::string& s) {
  auto printable = [](char c) { return c > ' ' && c < 0x7f; };
  if (s.empty() || (printable(s.front()) && printable(s.back()))) return;
  s = trim(s);
}

bool isAsciiSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

// The engine reports both unique-index and primary-key clashes with "UNIQUE constraint failed".
Error mapWriteError(const Error& e) {
  if (asciiLower(e.text()).find("unique") != std::string::npos) return errDuplicateRegnum;
  return e;
}

// INSERT and UPDATE texts, built once from the column table.
const std::string& insertVoterSQL() {
  static const std::string sql = [] {
    std::string cols = "id, profile_id, regnum, regnum_normalized";
    std::string marks = "?, ?, ?, ?";
    for (const auto& c : voterColumns) {
      if (c.text == &VoterFields::Regnum) continue;
      cols += fmt::format(", {}", c.sqlColumn);
      marks += ", ?";
    }
    return fmt::format("INSERT INTO voters({}, active, created_at, updated_at) VALUES({}, 1, ?, ?)", cols, marks);
  }();
  return sql;
}

const std::string& updateVoterSQL() {
  static const std::string sql = [] {
    std::string sets;
    for (const auto& c : voterColumns) sets += fmt::format("{} = ?, ", c.sqlColumn);
    return fmt::format("UPDATE voters SET {}regnum_normalized = ?, updated_at = ? WHERE id = ? AND profile_id = ?",
                       sets);
  }();
  return sql;
}

// The stored text of an instant. An import writes each voter and its audit entry at one instant,
// so the last text made on this thread is kept for the next call.
const std::string& storedInstant(Instant t) {
  thread_local Instant last{};
  thread_local std::string text;
  if (text.empty() || t != last) {
    text = formatTimestamp(t);
    last = t;
  }
  return text;
}

int bindField(Stmt& st, int i, const VoterFields& v, const VoterColumn& c) {
  if (c.text != nullptr) {
    st.bind(i, v.*c.text);
  } else {
    st.bind(i, v.*c.integer);
  }
  return i + 1;
}

}  // namespace

std::string normalizeRegnum(std::string_view regnum) {
  std::string t = trim(regnum);
  t.erase(std::remove_if(t.begin(), t.end(), isAsciiSpace), t.end());
  return toUpperSimple(t);
}

Result<VoterInput> cleanVoterInput(VoterInput in) {
  VoterInput out = std::move(in);
  trimInPlace(out.Regnum);
  if (normalizeRegnum(out.Regnum).empty()) return Error("registration number is required");
  trimInPlace(out.FirstName);
  trimInPlace(out.LastName);
  if (out.FirstName.empty() && out.LastName.empty()) return Error("first name or last name is required");
  if (out.Age < 0 || out.Age > 130) return Error("age must be between 0 and 130");
  for (const auto& c : voterColumns) {
    if (!c.isDate) continue;
    std::string& d = out.*c.text;
    trimInPlace(d);
    if (!d.empty() && !parseDate(d)) return errorf("{} must use YYYY-MM-DD", c.sqlColumn);
  }
  for (const auto& c : voterColumns) {
    if (c.text != nullptr && !c.isDate) trimInPlace(out.*c.text);
  }
  // The register holds only what a workbook cell can, so it can always be exported.
  for (const auto& c : voterColumns) {
    if (c.text == nullptr) continue;
    const std::string& v = out.*c.text;
    if (v.size() > xlsx::kMaxCellTextLength && xlsx::cellTextLength(v) > xlsx::kMaxCellTextLength) {
      return errorf("{} must be at most {} characters", c.jsonKey, xlsx::kMaxCellTextLength);
    }
  }
  return out;
}

std::vector<std::string> changedVoterFields(const VoterFields& stored, const VoterInput& cleaned) {
  std::vector<std::string> out;
  for (const auto& c : voterColumns) {
    if (c.text != nullptr && stored.*c.text != cleaned.*c.text) out.emplace_back(c.jsonKey);
  }
  for (const auto& c : voterColumns) {
    if (c.integer != nullptr && stored.*c.integer != cleaned.*c.integer) out.emplace_back(c.jsonKey);
  }
  return out;
}

Status insertVoter(Conn& tx, std::string_view voterID, std::string_view profileID, const VoterInput& in,
                   Instant now) {
  TOVANA_ASSIGN(Stmt st, tx.prepare(insertVoterSQL()));
  const std::string& at = storedInstant(now);
  int i = 1;
  st.bind(i++, voterID);
  st.bind(i++, profileID);
  st.bind(i++, in.Regnum);
  st.bind(i++, normalizeRegnum(in.Regnum));
  for (const auto& c : voterColumns) {
    if (c.text == &VoterFields::Regnum) continue;
    i = bindField(st, i, in, c);
  }
  st.bind(i++, at);
  st.bind(i++, at);
  if (auto r = st.exec(); !r.ok()) return mapWriteError(r.error());
  noteVoterArea(tx, profileID, voterID, std::nullopt, in.PA);
  return {};
}

Status updateVoterTx(Conn& tx, std::string_view profileID, std::string_view voterID, const VoterInput& in,
                     Instant now) {
  std::optional<std::string> areaBefore;
  const bool tracked = turnoutTracked(tx, profileID);
  if (tracked) {
    auto pa = activeVoterPA(tx, profileID, voterID);
    if (!pa.ok()) {
      tx.dropDerived();
    } else {
      areaBefore = std::move(*pa);
    }
  }
  TOVANA_ASSIGN(Stmt st, tx.prepare(updateVoterSQL()));
  int i = 1;
  for (const auto& c : voterColumns) i = bindField(st, i, in, c);
  st.bind(i++, normalizeRegnum(in.Regnum));
  st.bind(i++, formatTimestamp(now));
  st.bind(i++, voterID);
  st.bind(i++, profileID);
  if (auto r = st.exec(); !r.ok()) return mapWriteError(r.error());
  if (tracked && turnoutTracked(tx, profileID)) {
    auto after = activeVoterPA(tx, profileID, voterID);
    if (!after.ok()) {
      tx.dropDerived();
    } else {
      noteVoterArea(tx, profileID, voterID, areaBefore, *after);
    }
  }
  return {};
}

Result<Voter> getVoterTx(Conn& tx, std::string_view profileID, std::string_view voterID) {
  static const std::string sql =
      fmt::format("SELECT {} FROM voters WHERE id = ? AND profile_id = ?", voterSelectColumns());
  TOVANA_ASSIGN(Stmt st, tx.prepare(sql));
  st.bindAll(voterID, profileID);
  TOVANA_ASSIGN(bool row, st.step());
  if (!row) return errVoterNotFound;
  return scanVoter(st);
}

Status insertAudit(const Context& ctx, Conn& tx, std::string_view profileID, std::string_view actorAdminID,
                   std::string_view action, std::string_view entityType, std::string_view entityID,
                   std::string_view source, std::vector<std::string> changedFields, std::string_view summary,
                   Instant at) {
  (void)ctx;  // the caller's transaction already carries the context's cancellation
  std::sort(changedFields.begin(), changedFields.end());
  // Every created voter's entry names "all": its text is written once.
  static const std::string kAll = nlohmann::json(std::vector<std::string>{"all"}).dump();
  const bool all = changedFields.size() == 1 && changedFields[0] == "all";
  std::string fields = all ? std::string() : nlohmann::json(changedFields).dump();
  TOVANA_ASSIGN(std::string id, newID());
  return tx.run(
      "INSERT INTO audit_entries(id, profile_id, actor_admin_id, action, entity_type, entity_id, source, "
      "changed_fields_json, summary, created_at) VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
      id, profileID, actorAdminID, action, entityType, entityID, source, all ? kAll : fields, summary,
      storedInstant(at));
}

Result<Voter> CreateVoter(const Context& ctx, Store& store, const storage::LocalContext& lc, std::string_view source,
                          const VoterInput& in) {
  TOVANA_ASSIGN(VoterInput clean, cleanVoterInput(in));
  TOVANA_ASSIGN(std::string id, newID());
  Instant now = store.now();
  // The read-back runs in the same transaction, so it is exactly the committed row.
  return store.transaction(ctx, [&](Conn& tx) -> Result<Voter> {
    TOVANA_TRY(insertVoter(tx, id, lc.profileID, clean, now));
    TOVANA_TRY(insertAudit(ctx, tx, lc.profileID, lc.adminID, "voter.created", "voter", id, source, {"all"},
                           "Voter record created", now));
    return getVoterTx(tx, lc.profileID, id);
  });
}

Result<Voter> GetVoter(const Context& ctx, Store& store, const storage::LocalContext& lc, std::string_view voterID) {
  return store.withConn(ctx, [&](Conn& c) { return getVoterTx(c, lc.profileID, voterID); });
}

Result<Voter> UpdateVoter(const Context& ctx, Store& store, const storage::LocalContext& lc, std::string_view voterID,
                          std::string_view source, const VoterInput& in) {
  TOVANA_ASSIGN(VoterInput clean, cleanVoterInput(in));
  // The stored voter is read and compared inside the write transaction: a change list computed
  // before it could be stale by the time the UPDATE runs, and one of two concurrent edits would be
  // lost without trace in the audit trail.
  return store.transaction(ctx, [&](Conn& tx) -> Result<Voter> {
    TOVANA_ASSIGN(Voter stored, getVoterTx(tx, lc.profileID, voterID));
    std::vector<std::string> changed = changedVoterFields(stored, clean);
    if (changed.empty()) return stored;
    Instant now = store.now();
    TOVANA_TRY(updateVoterTx(tx, lc.profileID, voterID, clean, now));
    TOVANA_TRY(insertAudit(ctx, tx, lc.profileID, lc.adminID, "voter.updated", "voter", voterID, source,
                           std::move(changed), "Voter record updated", now));
    return getVoterTx(tx, lc.profileID, voterID);
  });
}

namespace {

void putFields(nlohmann::ordered_json& j, const VoterFields& v) {
  for (const auto& c : voterColumns) {
    if (c.text != nullptr) {
      j[c.jsonKey] = v.*c.text;
    } else {
      j[c.jsonKey] = v.*c.integer;
    }
  }
}

}  // namespace

nlohmann::ordered_json toJSON(const Voter& v) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["id"] = v.ID;
  putFields(j, v);
  j["active"] = v.Active;
  j["marked"] = v.Marked;
  j["created_at"] = formatTimestamp(v.CreatedAt);
  j["updated_at"] = formatTimestamp(v.UpdatedAt);
  return j;
}

nlohmann::ordered_json toJSON(const VoterInput& in) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  putFields(j, in);
  return j;
}

Result<VoterInput> voterInputFromJSON(const nlohmann::json& body) {
  if (!body.is_object()) return Error("voter body must be a JSON object");
  VoterInput in;
  for (const auto& [key, value] : body.items()) {
    const auto* col = std::find_if(voterColumns.begin(), voterColumns.end(),
                                   [&name = key](const VoterColumn& c) { return name == c.jsonKey; });
    if (col == voterColumns.end()) return errorf("unknown voter member \"{}\"", key);
    if (value.is_null()) continue;
    if (col->text != nullptr) {
      if (!value.is_string()) return errorf("voter member \"{}\" must be text", key);
      in.*col->text = value.get<std::string>();
    } else {
      bool fits = value.is_number_integer() &&
                  (!value.is_number_unsigned() || value.get<uint64_t>() <= static_cast<uint64_t>(INT64_MAX));
      if (!fits) return errorf("voter member \"{}\" must be an integer", key);
      in.*col->integer = value.get<int64_t>();
    }
  }
  return in;
}

}  // namespace tovana::domain
