// The voter record: the 21 fields, the stored voter, the column table that drives JSON keys, SQL
// columns, workbook headers and change lists, reading a voter row, and the record's JSON form.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "common/error.h"
#include "common/timefmt.h"
#include "storage/sql.h"

namespace tovana::domain {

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

// The 25 columns every voter query reads, in scanVoter's order (unqualified names of "voters"),
// comma-separated: "id", the 21 voter columns, "active", "created_at", "updated_at".
const std::string& voterSelectColumns();
// The voter list's total order.
inline constexpr const char* kVoterOrderBy =
    " ORDER BY last_name COLLATE NOCASE, first_name COLLATE NOCASE, regnum_normalized";

// Reads the current row (the 25 columns from `first`). Unparseable instants stay zero.
Result<Voter> scanVoter(const storage::Stmt& row, int first = 0);

extern const Sentinel errVoterNotFound;  // "voter was not found"

// JSON in record order: "id", the 21 keys, "active", "marked", "created_at", "updated_at".
nlohmann::ordered_json toJSON(const Voter& v);
nlohmann::ordered_json toJSON(const VoterInput& in);

}  // namespace tovana::domain
