// The LIKE matcher of the workspace's searches: the engine's LIKE rule to the letter, at a cost
// linear in the text for any pattern, as SQL functions on every connection and as a compiled
// pattern for callers that hold the searched text themselves.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "common/context.h"
#include "common/error.h"

namespace tovana::storage {

// The SQL functions folded_like(text, pattern) and ascii_like(text, pattern): 1 when the text
// matches a LIKE pattern ("%" and "_" keep their meaning, no escape character) by the engine's own
// rule, ASCII letters in either case alike; NULL when either side is NULL. folded_like first takes
// the text under simple Unicode case folding, for a pattern that the caller has folded the same
// way. Unlike the engine's LIKE they take a pattern of any length and cost a small multiple of the
// text's length (times one per 64 characters of a piece of the pattern between "%" that holds a
// "_"), and a long match stops with SQLITE_INTERRUPT once `interruptWhenDone` (when given) is done,
// as the progress handler stops a statement. Every connection has them.
inline constexpr const char* kFoldedLikeFunction = "folded_like";
inline constexpr const char* kAsciiLikeFunction = "ascii_like";
// search_text(field, ...) gives the fields as folded_like reads them (ASCII lowered), each ended
// by a NUL, in one blob; search_like(blob, pattern) is 1 when folded_like(field, pattern) is 1 for
// any of them. Together they let a voter's searched fields be folded once, when it is written.
inline constexpr const char* kSearchTextFunction = "search_text";
// Appends one field as search_text writes it into its blob (its form, then a NUL).
void appendSearchField(std::string& out, std::string_view field);
inline constexpr const char* kSearchLikeFunction = "search_like";
Status registerTextFunctions(sqlite3* db, const Context* interruptWhenDone);

// search_like's pattern compiled once, for a caller that holds the search blobs itself.
class SearchPattern {
 public:
  explicit SearchPattern(const std::string& pattern);
  ~SearchPattern();
  SearchPattern(const SearchPattern&) = delete;
  SearchPattern& operator=(const SearchPattern&) = delete;
  // search_like(blob, pattern): whether any field of a search_text blob matches; an error
  // (errSqlInterrupted) when `done` is done during a long match.
  Result<bool> matches(std::string_view blob, const Context* done);
  // The piece of an "%...%" pattern of ASCII characters without "_", ASCII lowered: such a
  // pattern matches exactly the blobs whose bytes hold it. Empty for any other pattern.
  std::string_view asciiInfix() const;

 private:
  struct Compiled;
  std::unique_ptr<Compiled> p_;
};
// The matcher's steps so far on this thread (characters compared or read), for tests of its cost.
uint64_t likeStepsForTesting();

}  // namespace tovana::storage
