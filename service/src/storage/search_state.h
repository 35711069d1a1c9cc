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

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovana::storage {

class Store;

// One voter of the state as the connection's in-memory copy holds it. Its texts live in its
// chunk's blocks (SearchChunk), so that a scan reads them in the order it walks the rows.
struct SearchRow {
  // id, last_name, first_name and regnum_normalized, each ended by a NUL.
  const char* text = nullptr;
  const char* searchText = nullptr;  // the search blob
  uint32_t lastAt = 0, firstAt = 0, regnumAt = 0, textEnd = 0, searchSize = 0;
  // pa, zone, gender and vote_preference as indexes into SearchCopy::values().
  uint32_t pa = 0, zone = 0, gender = 0, votePreference = 0;
  uint32_t profile = 0;  // likewise
  // The birth date's month and day as CAST(strftime('%m' / '%d', birth_date) AS INTEGER) give
  // them; 0 where that is NULL.
  uint8_t birthMonth = 0, birthDay = 0;
  bool active = false;
  // For the registration-number look-up (SearchCopy::regnumAnswers): the other searched fields
  // hold an ASCII digit; the number is not plain ASCII without white space.
  bool otherDigits = false, oddRegnum = false;
  uint32_t regnumSearchSize = 0;  // the bytes of the number's field in the search blob

  std::string_view id() const { return field(0, lastAt); }
  std::string_view lastName() const { return field(lastAt, firstAt); }
  std::string_view firstName() const { return field(firstAt, regnumAt); }
  std::string_view regnumNormalized() const { return field(regnumAt, textEnd); }
  std::string_view search() const { return {searchText, searchSize}; }

 private:
  std::string_view field(uint32_t from, uint32_t next) const { return {text + from, next - from - 1}; }
};

// Up to a few thousand consecutive rows of the copy (in voter id order) with their texts back to
// back in two blocks: the listed texts, and the search blobs, so that a search finds its text in
// a whole block at once. Never changed once made: a row read again makes a new chunk, so a
// search can hold the chunks it took and walk them without the connection. Wiped when let go.
struct SearchChunk {
  std::vector<SearchRow> rows;
  std::string text;    // the rows' texts, in row order
  std::string search;  // the rows' search blobs, in row order
  SearchChunk() = default;
  SearchChunk(const SearchChunk&) = delete;
  SearchChunk& operator=(const SearchChunk&) = delete;
  ~SearchChunk();
};

// The distinct texts of a copy as they were when a snapshot was taken. Wiped when let go.
struct SearchValues {
  std::vector<std::string> all;
  SearchValues() = default;
  SearchValues(const SearchValues&) = delete;
  SearchValues& operator=(const SearchValues&) = delete;
  ~SearchValues();
};

// The copy as it was at one moment, valid without the connection for as long as it is held.
struct SearchSnapshot {
  std::vector<std::shared_ptr<const SearchChunk>> chunks;
  std::shared_ptr<const SearchValues> values;
  uint64_t copy = 0;     // the copy it was taken from
  uint64_t version = 0;  // that copy's count of changes then
};

// A row read from the store that is not in a chunk yet: its texts are its own.
struct LooseSearchRow {
  SearchRow row;  // text and searchText unset; the offsets are into `text`
  std::string text, search;
  std::string_view id() const { return std::string_view(text).substr(0, row.lastAt - 1); }
  LooseSearchRow() = default;
  LooseSearchRow(LooseSearchRow&&) = default;
  LooseSearchRow& operator=(LooseSearchRow&&) = default;
  ~LooseSearchRow();
};

// The connection's copy of the state, in voter id order (so that a search neither decrypts pages
// nor runs the engine per row). It follows the register through the ids its writers queue: those
// are read again before the next use, from what is committed by then, so a rolled-back write
// leaves nothing behind in it. Register text: wiped when it goes.
class SearchCopy : public Conn::Derived {
 public:
  SearchCopy();
  ~SearchCopy() override;
  const std::vector<std::shared_ptr<const SearchChunk>>& chunks() const { return chunks_; }
  size_t size() const { return rowCount_; }
  // Calls f(row) for every row, in voter id order.
  template <typename F>
  void forEachRow(F&& f) const {
    for (const auto& chunk : chunks_) {
      for (const SearchRow& r : chunk->rows) f(r);
    }
  }
  // The distinct texts the rows' indexes point to (a text no row holds is empty and unused).
  const std::vector<std::string>& values() const { return values_.all(); }
  size_t liveValues() const { return values_.live(); }
  // The index of a text among values(), or npos when no row holds it.
  static constexpr uint32_t npos = TextValues::npos;
  uint32_t find(std::string_view value) const { return values_.find(value); }
  // The chunks and the values as they are now (the values copied only when they changed).
  SearchSnapshot snapshot() const;
  uint64_t id() const { return id_; }
  uint64_t version() const { return version_; }
  // Whether the rows a search text `folded` (trimmed, folded) matches are exactly the voters whose
  // normalised number is the text in upper case: the text is a number as long as the longest
  // one held, with a digit no other searched field holds.
  bool regnumAnswers(std::string_view folded) const;

  struct Access;  // search_state.cpp

 private:
  friend struct Access;
  std::vector<std::shared_ptr<const SearchChunk>> chunks_;
  size_t rowCount_ = 0;
  TextValues values_;
  mutable std::shared_ptr<const SearchValues> valuesView_;  // values() as the last snapshot took them
  uint64_t id_;
  uint64_t version_ = 0;  // counts every change of the rows or the values
  // What regnumAnswers needs, over every row held.
  size_t otherDigits_ = 0, oddRegnums_ = 0;
  std::map<uint32_t, size_t> regnumLengths_;
  // Ids written since the copy last read them, and of those, the rows already read again from
  // what was committed after their last write (an id no voter holds any more maps to nothing).
  std::vector<std::string> stale_;
  std::map<std::string, std::optional<LooseSearchRow>, std::less<>> fresh_;
  // A whole read under way in steps (see catchUpSearchCopy): the rows read so far, by the first
  // byte of their id so that each part is put in order and made into chunks in a step of its
  // own, and the rowids left.
  struct LoadPart {
    struct Row {
      SearchRow row;  // text and searchText unset
      uint64_t key = 0;  // the id's bytes after the first, as a number, to order most rows by
      size_t textAt = 0, searchAt = 0;
    };
    std::vector<Row> rows;
    std::string text, search;  // the rows' texts back to back
    std::string_view id(const Row& r) const { return std::string_view(text).substr(r.textAt, r.row.lastAt - 1); }
    LoadPart() = default;
    LoadPart(LoadPart&&) = default;
    LoadPart& operator=(LoadPart&&) = default;
    ~LoadPart();
  };
  std::vector<LoadPart> loading_;
  // While a whole read is under way: the thread that folds and files each batch of rows while the
  // connection's thread reads the next one, and the two batches they take turns with.
  class Helper;
  struct RawRows;
  std::unique_ptr<Helper> helper_;
  std::unique_ptr<RawRows> raw_[2];
  size_t rawNext_ = 0;
  // The later rowids of a whole read in steps, read beside the store's connection on one of
  // their own (their batches go to the same helper).
  struct SideRead;
  std::unique_ptr<SideRead> side_;
  uint32_t loadValues_[5] = {};  // the last row's profile, pa, zone, gender and vote_preference numbers
  size_t loadingSorted_ = 0;
  std::vector<std::shared_ptr<const SearchChunk>> loadedChunks_;  // of the parts put in order
  int64_t loadNext_ = 0, loadEnd_ = 0;
  bool loadStarted_ = false;
  bool reload_ = true;                // read it all at its next use (new, or too much written)
  bool loadedInTransaction_ = false;  // a whole read began inside the transaction under way
  bool rolledBack_ = false;           // ... and was rolled back: read it all again
  int64_t markLogTrimmed_ = 0;  // the log of marks holds nothing up to this position
  // The voters marked in one election (the last one a search filtered by its marks), read in
  // steps and then kept as committed from the log of marks (see markedVoters).
  struct Marked {
    std::string election;
    std::vector<std::string> ids;  // in order
    int64_t position = -1;  // the log's position it was read at, or brought up to
    std::string after;      // while read in steps: the last voter id read so far
    bool complete = false;
    ~Marked();
  };
  std::unique_ptr<Marked> marked_;
  friend Result<const std::vector<std::string>*> markedVoters(Conn& c, std::string_view electionID,
                                                              std::chrono::steady_clock::time_point until);
  friend Result<int64_t> markLogPosition(Conn& c);
  friend Result<std::optional<std::vector<std::string>>> marksWrittenSince(Conn& c, int64_t, std::string_view);
  bool keptAfterRollback() override {
    rolledBack_ = rolledBack_ || loadedInTransaction_;
    return true;
  }
  // Its writers queue what they touch, and the copy reads that again from the database itself.
  bool keptAfterSavepointRollback() override { return true; }
};

// The row of `id` among the snapshot's chunks, or nullptr.
const SearchRow* findSearchRow(const SearchSnapshot& s, std::string_view id);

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
// The marks written on the connection while a copy is kept are logged (and rolled back with their
// transaction): markLogPosition gives where the log is now (-1 when no copy is kept), and
// marksWrittenSince the voters whose mark in the election was written after that position, or
// nothing when the log no longer reaches back so far.
Result<int64_t> markLogPosition(Conn& c);
Result<std::optional<std::vector<std::string>>> marksWrittenSince(Conn& c, int64_t position,
                                                                  std::string_view electionID);
// Outside a transaction, with a copy kept: the ids of the voters marked in the election as
// committed now, in order, or nullptr when reading them (in steps, the first time, each ending soon after
// `until`) is not done yet. The set is kept beside the copy and brought up to date from the log
// of marks; valid while the connection is leased.
Result<const std::vector<std::string>*> markedVoters(Conn& c, std::string_view electionID,
                                                     std::chrono::steady_clock::time_point until);
// Whether the connection keeps a copy of the search state.
bool searchCopyKept(const Conn& c);
// Whether a copy is kept that owes no whole read of the register (one is owed while it is new,
// under way in steps, or after so many writes that it is read anew).
bool searchCopyRead(const Conn& c);
// Called after each step of a whole read that read rows (tests watch the read with it).
void setSearchLoadStepHookForTesting(void (*hook)());

}  // namespace tovana::storage
