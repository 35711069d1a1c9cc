// The voter filter's fields, written once: the SQL condition of an export (buildVoterWhere) and the
// match over the search copy's rows (prepareSearchScan) are both made from these tables, so that
// the two can never come to differ on what a field means.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "domain/queries.h"
#include "storage/search_state.h"

namespace tovana::domain {

// A field compared whole, ASCII letters in either case alike (the engine's LOWER folds ASCII
// only): LOWER(column) = LOWER(?) in SQL, the same per distinct value of the copy's column.
struct EqualFilterField {
  const char* column;
  std::string VoterFilters::*value;
  uint32_t storage::SearchRow::*copyColumn;
};
inline const EqualFilterField kEqualFilterFields[] = {
    {"pa", &VoterFilters::PA, &storage::SearchRow::pa},
    {"zone", &VoterFilters::Zone, &storage::SearchRow::zone},
    {"gender", &VoterFilters::Gender, &storage::SearchRow::gender},
    {"vote_preference", &VoterFilters::VotePreference, &storage::SearchRow::votePreference},
};

// A part of the birth date, kept when it is in 1..most: strftime(part, birth_date) in SQL, the
// copy's own number of it in memory.
struct DateFilterField {
  const char* part;
  int64_t VoterFilters::*value;
  int64_t most;
  uint8_t storage::SearchRow::*copyColumn;
};
inline const DateFilterField kDateFilterFields[] = {
    {"%m", &VoterFilters::BirthMonth, 12, &storage::SearchRow::birthMonth},
    {"%d", &VoterFilters::BirthDay, 31, &storage::SearchRow::birthDay},
};
// The value of a date field that filters, or 0 when it does not.
inline int dateFilterValue(const VoterFilters& f, const DateFilterField& d) {
  const int64_t v = f.*d.value;
  return v >= 1 && v <= d.most ? static_cast<int>(v) : 0;
}

// The searched text: the columns it is looked for in (the search copy holds the same fields in
// its search blob), and the pattern both sides match (folded, "%" and "_" keeping their LIKE
// meaning). nullopt: no search text; `nobody`: a text longer than any field, which finds nobody.
inline const char* const kSearchedColumns[] = {"regnum", "first_name", "middle_name", "last_name", "other_name",
                                               "street"};
struct SearchText {
  std::string folded;   // the text under simple case folding
  std::string pattern;  // "%" folded "%"
  bool nobody = false;
};
std::optional<SearchText> searchText(const VoterFilters& f);

// The election whose marks decide, and which side of them is kept; nullopt when the marks do not
// filter.
struct MarkFilter {
  std::string election;
  bool marked = false;
};
std::optional<MarkFilter> markFilter(const VoterFilters& f);

}  // namespace tovana::domain
