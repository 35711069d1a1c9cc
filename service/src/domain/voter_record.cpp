/*
 * Reads and writes the voter record by walking the voterColumns table, so the SELECT list, the row
 * reader and both JSON forms always follow the table's order. voterSelectColumns and scanVoter
 * must stay in step: "id", the table's columns, then "active", "created_at" and "updated_at".
 * putFields gives the stored voter and the raw input the same 21 JSON keys.
 */
#include "domain/voter_record.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

namespace tovana::domain {

const Sentinel errVoterNotFound{"voter was not found"};

const std::string& voterSelectColumns() {
  // The lambda runs once, on the first call; every later call returns the same string.
  static const std::string cols = [] {
    std::string s = "id";
    for (const auto& c : voterColumns) s += fmt::format(", {}", c.sqlColumn);
    return s + ", active, created_at, updated_at";
  }();
  return cols;
}

Result<Voter> scanVoter(const storage::Stmt& row, int first) {
  Voter v;
  int i = first;
  v.ID = row.text(i++);
  for (const auto& c : voterColumns) {
    // Each table entry sets exactly one of `text` and `integer`, so each column consumes exactly
    // one result index.
    if (c.text != nullptr) {
      v.*c.text = row.text(i++);
    } else {
      v.*c.integer = row.int64(i++);
    }
  }
  // Only a stored 1 counts as active; any other integer reads as inactive.
  v.Active = row.int64(i++) == 1;
  v.CreatedAt = parseTimestamp(row.textView(i++)).value_or(Instant{});
  v.UpdatedAt = parseTimestamp(row.textView(i++)).value_or(Instant{});
  return v;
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

}  // namespace tovana::domain
