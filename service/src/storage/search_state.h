// The register's derived search state: a table of its own beside the schema's that holds, for
// every voter, the columns a search, a listing or a grouped report reads and the searched fields
// folded once (search_text), so that a search reads a narrow copy, kept in memory, and folds
// nothing per row.
// Pure SQL triggers on "voters" queue every written voter; the queue is applied before each
// commit and before each read of the state, so any writer (an older build included) keeps it right.
#pragma once

#include "common/error.h"
#include "storage/sql.h"
#include "storage/text_values.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tovana::storage {

inline constexpr const char* kSearchStateTable = "voter_search";

// One voter of the state as the connection's in-memory copy holds it.
struct SearchRow {
  // id, last_name, first_name and regnum_normalized, each ended by a NUL, then the search blob.
  std::string text;
  uint32_t lastAt = 0, firstAt = 0, regnumAt = 0, searchAt = 0;
  // pa, zone, gender and vote_preference as indexes into SearchCopy::values().
  uint32_t pa = 0, zone = 0, gender = 0, votePreference = 0;
  uint32_t profile = 0;  // likewise
  // The birth date's month and day as CAST(strftime('%m' / '%d', birth_date) AS INTEGER) give
  // them; 0 where that is NULL.
  uint8_t birthMonth = 0, birthDay = 0;
  bool active = false;

  std::string_view id() const { return field(0, lastAt); }
  std::string_view lastName() const { return field(lastAt, firstAt); }
  std::string_view firstName() const { return field(firstAt, regnumAt); }
  std::string_view regnumNormalized() const { return field(regnumAt, searchAt); }
  std::string_view search() const { return std::string_view(text).substr(searchAt); }

 private:
  std::string_view field(uint32_t from, uint32_t next) const {
    return std::string_view(text).substr(from, next - from - 1);
  }
};

// The connection's copy of the state, in voter id order (so that a search neither decrypts pages
// nor runs the engine per row). It follows the stored state through the ids its writers queue:
// those are read again before the next use, from what is committed by then, so a rolled-back
// write leaves nothing behind in it. Register text: wiped when it goes.
class SearchCopy : public Conn::Derived {
 public:
  ~SearchCopy() override;
  const std::vector<SearchRow>& rows() const { return rows_; }
  // The distinct texts the rows' indexes point to.
  const std::vector<std::string>& values() const { return values_.all(); }
  // The index of a text among values(), or npos when no row holds it.
  static constexpr uint32_t npos = TextValues::npos;
  uint32_t find(std::string_view value) const { return values_.find(value); }

 private:
  friend Status refreshCopy(Conn& c, SearchCopy& copy);
  friend Status loadCopy(Conn& c, SearchCopy& copy);
  friend void markStale(Conn& c, std::vector<std::string> ids);
  std::vector<SearchRow> rows_;
  TextValues values_;
  std::vector<std::string> stale_;  // ids written since the copy last read them
  bool reload_ = true;               // read it all at its next use (new, or too much written)
  bool reloadOutside_ = false;       // and again once outside a transaction (stale ids were let go)
};

// Creates the state when missing and rebuilds it from "voters" when it was made by another format
// (or never finished). Runs inside the caller's transaction.
Status ensureSearchState(Conn& c);
// Brings the state and the connection's copy of it up to date (loading the copy when missing);
// before a read. The copy stays valid while the connection is leased and nothing writes.
Result<const SearchCopy*> loadSearchState(Conn& c);
// Applies the queued voter writes to the state. Inside a transaction it writes in it; otherwise
// it takes one of its own when there is anything to apply.
Status refreshSearchState(Conn& c);

}  // namespace tovana::storage
