// The LIKE matcher: the engine's rule to the letter, at a cost linear in the text.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "common/text.h"
#include "storage/like.h"
#include "storage_store_fixture.h"

using namespace tovana;
using namespace tovana::storage;
using tovana::testing::keyOf;
using tovana::testing::mustOpen;
using tovana::testing::TempDir;

namespace {

// Our LIKE functions answer as the engine's LIKE does, for any text and pattern: random ones over
// letters in both cases, wildcards, non-ASCII characters and malformed UTF-8 (stray continuation
// bytes, a lone lead byte, an overlong form, a NUL that ends the text).
TEST(Store, LikeFunctionsFollowTheEnginesRule) {
  TempDir dir;
  StorePtr s = mustOpen(dir.file("ws.db"), keyOf(9));
  ASSERT_TRUE(s);
  const char* const pieces[] = {"a", "A", "b", "B", "%", "_", "z", "\xc3\xa9", "\xc3\x89", "\xc3", "\x80", "\xc0\xa5",
                                "\xf0\x9f\x98\x80", "NUL", "\xe2\x84\xaa", "%%", "__"};
  std::mt19937 rng(7);
  auto randomText = [&](size_t most) {
    std::string out;
    for (size_t n = rng() % (most + 1); n > 0; n--) {
      const size_t k = rng() % std::size(pieces);
      out += k == 13 ? std::string(1, '\0') : std::string(pieces[k]);
    }
    return out;
  };
  auto r = s->withConn(Context::background(), [&](Conn& c) -> Status {
    // search_like over search_text of two fields is folded_like of either.
    TOVANA_ASSIGN(Stmt st, c.prepare("SELECT ascii_like(?1, ?2), ?1 LIKE ?2, folded_like(?1, ?2), ?3 LIKE ?2, "
                                     "search_like(search_text(?4, ?1), ?2), folded_like(?4, ?2)"));
    for (int i = 0; i < 20000; i++) {
      const std::string text = randomText(10), pattern = randomText(7), other = randomText(6);
      const std::string folded = foldCase(text);
      st.bindAll(text, pattern, folded, other);
      TOVANA_ASSIGN(bool row, st.step());
      EXPECT_TRUE(row);
      EXPECT_EQ(st.int64(0), st.int64(1)) << "ascii_like of [" << text << "] [" << pattern << "]";
      EXPECT_EQ(st.int64(2), st.int64(3)) << "folded_like of [" << text << "] [" << pattern << "]";
      EXPECT_EQ(st.int64(4), st.int64(2) | st.int64(5))
          << "search_like of [" << other << "] [" << text << "] [" << pattern << "]";
      sqlite3_reset(st.raw());
      if (::testing::Test::HasFailure()) break;
    }
    return {};
  });
  ASSERT_TRUE(r.ok()) << r.error().text();

  // Longer texts over few letters, with runs of wildcards, so that pieces repeat their own starts
  // (where a substring search must fall back correctly) and pieces with "_" span more than one
  // 64-character word of the bit-parallel search.
  const char* const letters[] = {"a", "b", "A"};
  const char* const marks[] = {"a", "b", "B", "_", "_", "__", "%", "%%"};
  auto fromPieces = [&](const auto& from, size_t n, size_t most) {
    std::string out;
    for (size_t k = rng() % (most + 1); k > 0; k--) out += from[rng() % n];
    return out;
  };
  auto longer = s->withConn(Context::background(), [&](Conn& c) -> Status {
    TOVANA_ASSIGN(Stmt st, c.prepare("SELECT ascii_like(?1, ?2), ?1 LIKE ?2"));
    for (int i = 0; i < 6000; i++) {
      const std::string text = fromPieces(letters, std::size(letters), 200);
      std::string pattern = fromPieces(marks, std::size(marks), 100);
      // Mostly a piece cut from the text itself, so that matches are common.
      if (i % 2 == 0 && !text.empty()) {
        const size_t at = rng() % text.size(), n = rng() % (text.size() - at + 1);
        std::string piece = text.substr(at, n);
        for (char& ch : piece) {
          if (rng() % 5 == 0) ch = '_';
        }
        pattern = (rng() % 2 ? "%" : "") + piece + (rng() % 2 ? "%" : "") + pattern.substr(0, rng() % 3);
      }
      st.bindAll(text, pattern);
      TOVANA_ASSIGN(bool row, st.step());
      EXPECT_TRUE(row);
      EXPECT_EQ(st.int64(0), st.int64(1)) << "ascii_like of [" << text << "] [" << pattern << "]";
      sqlite3_reset(st.raw());
      if (::testing::Test::HasFailure()) break;
    }
    return {};
  });
  ASSERT_TRUE(longer.ok()) << longer.error().text();
}

// A long text against a long pattern that almost matches it everywhere costs a few steps per
// character of the text (a matcher that tries each place in turn takes seconds on these).
TEST(Store, LikeCostsAFewStepsPerCharacterOfTheText) {
  TempDir dir;
  StorePtr s = mustOpen(dir.file("ws.db"), keyOf(11));
  ASSERT_TRUE(s);
  const std::string text(200000, 'a');
  std::string wild;
  for (int i = 0; i < 30; i++) wild += "a_";
  struct Case {
    std::string pattern;
    int64_t match;
  } cases[] = {{"%" + std::string(20000, 'a') + "b%", 0},
               {"%" + std::string(20000, 'a') + "%b%", 0},
               {"%" + wild + "b%", 0},
               {"%" + std::string(20000, 'a') + "%" + wild + "%", 1},
               {std::string(20000, '_') + "%" + std::string(20000, 'a'), 1}};
  auto r = s->withConn(Context::background(), [&](Conn& c) -> Status {
    for (const auto& cs : cases) {
      SCOPED_TRACE(cs.pattern.substr(0, 30));
      const uint64_t before = likeStepsForTesting();
      TOVANA_ASSIGN(int64_t got, c.queryInt("SELECT ascii_like(?, ?)", text, cs.pattern));
      EXPECT_EQ(got, cs.match);
      EXPECT_LT(likeStepsForTesting() - before, 8 * (text.size() + cs.pattern.size()));
    }
    return {};
  });
  ASSERT_TRUE(r.ok()) << r.error().text();
}

}  // namespace
