// The register's search state: for every voter, the columns a search, a listing or a grouped
// report reads and the searched fields folded once, kept in memory beside the connection (never
// stored), so that a search reads a narrow copy and folds nothing per row.
// Temporary triggers of the connection queue every voter it writes while a copy is kept; the
// queued voters are read again from what is committed before the copy's next use. Nothing of it
// is written to the workspace: opening, reading and searching a full workspace need no room.
#pragma once

#include "common/context.h"
#include "common/error.h"
#include "storage/sql.h"
#include "storage/text_values.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovana::storage {

class Store;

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
// nor runs the engine per row). It follows the register through the ids its writers queue: those
// are read again before the next use, from what is committed by then, so a rolled-back write
// leaves nothing behind in it. Register text: wiped when it goes.
class SearchCopy : public Conn::Derived {
 public:
  ~SearchCopy() override;
  const std::vector<SearchRow>& rows() const { return rows_; }
  // The distinct texts the rows' indexes point to (a text no row holds is empty and unused).
  const std::vector<std::string>& values() const { return values_.all(); }
  size_t liveValues() const { return values_.live(); }
  // The index of a text among values(), or npos when no row holds it.
  static constexpr uint32_t npos = TextValues::npos;
  uint32_t find(std::string_view value) const { return values_.find(value); }

  struct Access;  // search_state.cpp

 private:
  friend struct Access;
  std::vector<SearchRow> rows_;
  TextValues values_;
  // Ids written since the copy last read them, and of those, the rows already read again from
  // what was committed after their last write (an id no voter holds any more maps to nothing).
  std::vector<std::string> stale_;
  std::map<std::string, std::optional<SearchRow>, std::less<>> fresh_;
  // A whole read under way in steps (see catchUpSearchCopy): the rows read so far, by the first
  // byte of their id so that each part is put in order in a step of its own, and the rowids left.
  std::vector<std::vector<SearchRow>> loading_;
  size_t loadingSorted_ = 0;
  int64_t loadNext_ = 0, loadEnd_ = 0;
  bool loadStarted_ = false;
  bool reload_ = true;                // read it all at its next use (new, or too much written)
  bool loadedInTransaction_ = false;  // a whole read began inside the transaction under way
  bool rolledBack_ = false;           // ... and was rolled back: read it all again
  bool keptAfterRollback() override {
    rolledBack_ = rolledBack_ || loadedInTransaction_;
    return true;
  }
  // Its writers queue what they touch, and the copy reads that again from the database itself.
  bool keptAfterSavepointRollback() override { return true; }
};

// Makes the connection's queue and its temporary triggers, and lets go of what older builds kept
// in the workspace for searches (best effort: a full workspace keeps it, harmlessly).
Status prepareSearchState(Conn& c);
// Brings the connection's copy up to date (loading it when missing); before a read. The copy stays
// valid while the connection is leased and nothing writes.
Result<const SearchCopy*> loadSearchState(Conn& c);
// Brings the copy (when one is kept) up to date in steps that each hold the connection briefly and
// give it to waiting callers between them, so that a large import's voters or a first read of a
// large register never keep a desk waiting; a read that follows finds little or nothing to do.
Status catchUpSearchCopy(const Context& ctx, Store& store, bool loadWhenMissing);
// Whether the connection keeps a copy of the search state.
bool searchCopyKept(const Conn& c);

}  // namespace tovana::storage
