/*
 * Cleans voter input, builds the INSERT and UPDATE texts once from the column table, and runs
 * creating, reading and updating one voter inside store transactions, each write adding an audit
 * row and reading the row back. Every write keeps the kept turnout counts current. An insert
 * counts the new voter in its area. An update reads the voter's area before and after its
 * statement, so the counts move the voter between areas. Any engine error that mentions "unique"
 * comes back as errDuplicateRegnum.
 */
#include "domain/voters.h"

#include <fmt/format.h>

#include <algorithm>

#include "common/ids.h"
#include "common/text.h"
#include "domain/elections.h"
#include "domain/turnout_counts.h"
#include "xlsx/writer.h"

namespace tovana::domain {

using storage::Conn;
using storage::Stmt;
using storage::Store;

const Sentinel errDuplicateRegnum{"a voter with this registration number already exists"};

namespace {

// trim, skipped for text that starts and ends with a printable ASCII character (never white
// space), as almost every field does.
void trimInPlace(std::string& s) {
  // Any byte outside 0x21..0x7e, including every UTF-8 lead byte, counts as not printable, so that
  // text still gets the full trim.
  auto printable = [](char c) { return c > ' ' && c < 0x7f; };
  if (s.empty() || (printable(s.front()) && printable(s.back()))) return;
  s = trim(s);
}

bool isAsciiSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

// The engine reports both unique-index and primary-key clashes with "UNIQUE constraint failed".
Error mapWriteError(const Error& e) {
  // The message is lower-cased first, so the match ignores the engine's capitalisation.
  if (asciiLower(e.text()).find("unique") != std::string::npos) return errDuplicateRegnum;
  return e;
}

// INSERT and UPDATE texts, built once from the column table.
const std::string& insertVoterSQL() {
  static const std::string sql = [] {
    // Regnum is left out of the loop because it is bound by hand next to regnum_normalized. That
    // gives 4 + 20 + 2 = 26 placeholders, while "active" is the literal 1.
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
    // All 21 columns, regnum included, then regnum_normalized and updated_at, then the id and
    // profile in the WHERE: 25 parameters, in the order updateVoterTx binds them.
    for (const auto& c : voterColumns) sets += fmt::format("{} = ?, ", c.sqlColumn);
    return fmt::format("UPDATE voters SET {}regnum_normalized = ?, updated_at = ? WHERE id = ? AND profile_id = ?",
                       sets);
  }();
  return sql;
}

// Returns the next parameter index, so callers can chain one call per column.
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
  // Example: " ab 12\t3 " trims to "ab 12\t3", loses its inner white space to "ab123", and
  // upper-cases to "AB123".
  t.erase(std::remove_if(t.begin(), t.end(), isAsciiSpace), t.end());
  return toUpperSimple(t);
}

Result<VoterInput> cleanVoterInput(VoterInput in) {
  VoterInput out = std::move(in);
  trimInPlace(out.Regnum);
  // The check runs on the normalised form, so a number of only white space is refused. The stored
  // Regnum keeps its inner spaces.
  if (normalizeRegnum(out.Regnum).empty()) return Error("registration number is required");
  trimInPlace(out.FirstName);
  trimInPlace(out.LastName);
  if (out.FirstName.empty() && out.LastName.empty()) return Error("first name or last name is required");
  if (out.Age < 0 || out.Age > 130) return Error("age must be between 0 and 130");
  // Date columns are trimmed, then must parse unless empty. The message names the SQL column, e.g.
  // "reg_date must use YYYY-MM-DD".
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
    // The byte size is compared first, so cellTextLength runs only on text whose byte size already
    // passes the limit.
    if (v.size() > xlsx::kMaxCellTextLength && xlsx::cellTextLength(v) > xlsx::kMaxCellTextLength) {
      return errorf("{} must be at most {} characters", c.jsonKey, xlsx::kMaxCellTextLength);
    }
  }
  return out;
}

std::vector<std::string> changedVoterFields(const VoterFields& stored, const VoterInput& cleaned) {
  std::vector<std::string> out;
  // Text fields are compared in a first pass and the integer in a second. Example: changing age
  // and gender gives ["gender", "age"], though "age" comes first in the table.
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
  // created_at and updated_at get the same instant.
  const std::string_view at = storedInstant(now);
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
  // A failed INSERT returns before the counts are touched.
  if (auto r = st.exec(); !r.ok()) return mapWriteError(r.error());
  // The row is inserted active, so the voter moves from uncounted (nullopt) into its area.
  noteVoterArea(tx, profileID, voterID, std::nullopt, in.PA);
  return {};
}

Status updateVoterTx(Conn& tx, std::string_view profileID, std::string_view voterID, const VoterInput& in,
                     Instant now) {
  // The area is read before the UPDATE because the statement may change it. A failed read drops
  // the counts, which are rebuilt on the next turnout.
  std::optional<std::string> areaBefore;
  const bool tracked = turnoutTracked(tx, profileID);
  if (tracked) {
    auto pa = activeVoterPA(tx, profileID, voterID);
    if (!pa.ok()) {
      tx.dropCopy(Conn::kTurnoutCounts);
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
  // Tracking is checked again because the counts may have been dropped above, and then no
  // after-read is needed.
  if (tracked && turnoutTracked(tx, profileID)) {
    auto after = activeVoterPA(tx, profileID, voterID);
    if (!after.ok()) {
      tx.dropCopy(Conn::kTurnoutCounts);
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
  // A voter of another profile also gives errVoterNotFound, since profile_id is in the WHERE.
  if (!row) return errVoterNotFound;
  return scanVoter(st);
}

Result<Voter> CreateVoter(const Context& ctx, Store& store, const storage::LocalContext& lc, std::string_view source,
                          const VoterInput& in) {
  TOVANA_ASSIGN(VoterInput clean, cleanVoterInput(in));
  TOVANA_ASSIGN(std::string id, newID());
  // One instant stamps both the row and its audit entry.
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
    // An unchanged input returns the stored row without any write.
    if (changed.empty()) return stored;
    Instant now = store.now();
    TOVANA_TRY(updateVoterTx(tx, lc.profileID, voterID, clean, now));
    TOVANA_TRY(insertAudit(ctx, tx, lc.profileID, lc.adminID, "voter.updated", "voter", voterID, source,
                           std::move(changed), "Voter record updated", now));
    // The read-back runs in the same transaction, so it shows the row as this update left it.
    return getVoterTx(tx, lc.profileID, voterID);
  });
}

}  // namespace tovana::domain
