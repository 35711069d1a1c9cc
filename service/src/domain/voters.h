// The write side of the voter register: the 21 voter columns (one table that drives JSON keys, SQL
// columns, workbook headers and change lists), registration-number normalisation, input cleaning,
// creating, reading and updating one voter, and the audit-row writer every domain change uses.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/context.h"
#include "common/error.h"
#include "common/timefmt.h"
#include "storage/local_context.h"
#include "storage/sql.h"
#include "storage/store.h"

namespace tovana::domain {

// Sources recorded on voter changes and audit rows.
inline constexpr const char* kSourceDesktop = "desktop";
inline constexpr const char* kSourceImport = "xlsx_import";

// The 21 voter fields in their fixed column order.
struct VoterFields {
  std::string Regnum;
  std::string RegDate;
  std::string PA;
  std::string Division;
  std::string LastName;
  std::string FirstName;
  std::string MiddleName;
  std::string OtherName;
  std::string HouseNo;
  std::string Street;
  std::string DistrictStreet;
  std::string BirthDate;
  int64_t Age = 0;
  std::string DocumentType;
  std::string Occupation;
  std::string Workplace;
  std::string Gender;
  std::string VotePreference;
  std::string Telephone;
  std::string Zone;
  std::string StreetCaptain;

  bool operator==(const VoterFields&) const = default;
};

// A voter as entered or imported.
struct VoterInput : VoterFields {};

// A stored voter.
struct Voter : VoterFields {
  std::string ID;
  bool Active = false;
  bool Marked = false;  // set only by ListVoters for the election it names
  Instant CreatedAt{};
  Instant UpdatedAt{};
};

// One voter column. Exactly one of `text` and `integer` is set ("age" is the only integer).
struct VoterColumn {
  const char* field;      // member name, e.g. "DistrictStreet"
  const char* jsonKey;    // JSON key and workbook header, e.g. "dStreet"
  const char* sqlColumn;  // column of "voters", e.g. "district_street"
  std::string VoterFields::*text;
  int64_t VoterFields::*integer;
  bool isDate;  // calendar date text or empty
};

inline constexpr std::array<VoterColumn, 21> voterColumns = {{
    {"Regnum", "regnum", "regnum", &VoterFields::Regnum, nullptr, false},
    {"RegDate", "regDate", "reg_date", &VoterFields::RegDate, nullptr, true},
    {"PA", "pa", "pa", &VoterFields::PA, nullptr, false},
    {"Division", "division", "division", &VoterFields::Division, nullptr, false},
    {"LastName", "lastName", "last_name", &VoterFields::LastName, nullptr, false},
    {"FirstName", "firstName", "first_name", &VoterFields::FirstName, nullptr, false},
    {"MiddleName", "middleName", "middle_name", &VoterFields::MiddleName, nullptr, false},
    {"OtherName", "otherName", "other_name", &VoterFields::OtherName, nullptr, false},
    {"HouseNo", "houseNo", "house_no", &VoterFields::HouseNo, nullptr, false},
    {"Street", "street", "street", &VoterFields::Street, nullptr, false},
    {"DistrictStreet", "dStreet", "district_street", &VoterFields::DistrictStreet, nullptr, false},
    {"BirthDate", "birthDate", "birth_date", &VoterFields::BirthDate, nullptr, true},
    {"Age", "age", "age", nullptr, &VoterFields::Age, false},
    {"DocumentType", "doc_type", "document_type", &VoterFields::DocumentType, nullptr, false},
    {"Occupation", "occupation", "occupation", &VoterFields::Occupation, nullptr, false},
    {"Workplace", "workplace", "workplace", &VoterFields::Workplace, nullptr, false},
    {"Gender", "gender", "gender", &VoterFields::Gender, nullptr, false},
    {"VotePreference", "vote_pref", "vote_preference", &VoterFields::VotePreference, nullptr, false},
    {"Telephone", "tel", "telephone", &VoterFields::Telephone, nullptr, false},
    {"Zone", "zone", "zone", &VoterFields::Zone, nullptr, false},
    {"StreetCaptain", "street_capt", "street_captain", &VoterFields::StreetCaptain, nullptr, false},
}};

// Trimmed (Unicode White_Space), ASCII white space removed throughout, simple upper case.
std::string normalizeRegnum(std::string_view regnum);

// The cleaned copy of the input, or the first failing check's message.
Result<VoterInput> cleanVoterInput(VoterInput in);

// JSON keys of the fields that differ (byte comparison): text fields in column order, then "age".
std::vector<std::string> changedVoterFields(const VoterFields& stored, const VoterInput& cleaned);

Result<Voter> CreateVoter(const Context& ctx, storage::Store& store, const storage::LocalContext& lc,
                          std::string_view source, const VoterInput& in);
Result<Voter> GetVoter(const Context& ctx, storage::Store& store, const storage::LocalContext& lc,
                       std::string_view voterID);
// Replaces all 21 fields; writes nothing (no audit row, no new "updated_at") when nothing changed.
Result<Voter> UpdateVoter(const Context& ctx, storage::Store& store, const storage::LocalContext& lc,
                          std::string_view voterID, std::string_view source, const VoterInput& in);

// For callers that already hold a transaction (the import job). `in` must be cleaned.
// insertVoter issues one INSERT; a duplicate normalised number gives errDuplicateRegnum.
Status insertVoter(storage::Conn& tx, std::string_view voterID, std::string_view profileID, const VoterInput& in,
                   Instant now);
// Reads one voter of the profile inside the caller's transaction ("voter was not found" when absent).
Result<Voter> getVoterTx(storage::Conn& tx, std::string_view profileID, std::string_view voterID);
// Replaces the 21 fields of a stored voter inside the caller's transaction; errDuplicateRegnum as above.
Status updateVoterTx(storage::Conn& tx, std::string_view profileID, std::string_view voterID, const VoterInput& in,
                     Instant now);

// Writes one audit row inside the caller's transaction; never commits. Sorts `changedFields`.
Status insertAudit(const Context& ctx, storage::Conn& tx, std::string_view profileID, std::string_view actorAdminID,
                   std::string_view action, std::string_view entityType, std::string_view entityID,
                   std::string_view source, std::vector<std::string> changedFields, std::string_view summary,
                   Instant at);

extern const Sentinel errVoterNotFound;     // "voter was not found"
extern const Sentinel errDuplicateRegnum;   // "a voter with this registration number already exists"

// JSON in record order: "id", the 21 keys, "active", "marked", "created_at", "updated_at".
nlohmann::ordered_json toJSON(const Voter& v);
nlohmann::ordered_json toJSON(const VoterInput& in);
// A voter body: an object with only the 21 keys (each may be missing or null); texts must be strings,
// "age" an integer. Any other shape fails (the route layer answers with its own message).
Result<VoterInput> voterInputFromJSON(const nlohmann::json& body);

}  // namespace tovana::domain
