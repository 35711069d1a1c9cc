/*
 * Checks text helpers: trimming by Unicode white space, simple case mapping, counting code points,
 * and repairing and validating UTF-8. It also checks timestamp parsing and formatting with their
 * range limits, version 4 identifiers, and errors that keep the identity of the sentinel they
 * wrap.
 */
#include <gtest/gtest.h>

#include "common/error.h"
#include "common/ids.h"
#include "common/text.h"
#include "common/timefmt.h"

using namespace tovana;

TEST(Text, TrimAndCaseFollowUnicode) {
  struct Case {
    std::string in, trimmed;
  } cases[] = {
      {"  a b  ", "a b"},
      {"\xC2\xA0x\xE3\x80\x80", "x"},          // no-break space, ideographic space
      {"\xE2\x80\x8Bx", "\xE2\x80\x8Bx"},      // zero-width space is not White_Space
      {"\t\n\r\v\f", ""},
      {"\xFF ", "\xFF"},                        // invalid byte stays
  };
  for (const auto& c : cases) EXPECT_EQ(trim(c.in), c.trimmed) << c.in;
  EXPECT_EQ(toUpperSimple("stra\xC3\x9F" "e \xC3\xA9"), "STRA\xC3\x9F" "E \xC3\x89");  // simple mapping keeps sharp s
  EXPECT_EQ(toLowerSimple("\xC4\xB0"), "i");                                          // simple: dotted capital I -> i
  // One ASCII byte, a two-byte sequence and a four-byte sequence make eight bytes but three code
  // points.
  EXPECT_EQ(codePointCount("a\xC3\xA9\xF0\x9F\x98\x80"), 3u);
  // The lead byte with no continuation becomes one replacement sequence, and the bytes after it
  // are kept.
  EXPECT_EQ(toValidUtf8("a\xC3(b"), "a\xEF\xBF\xBD(b");
  EXPECT_FALSE(validUtf8("\xED\xA0\x80"));  // surrogate
}

TEST(Time, TimestampTextRoundTrips) {
  auto t = parseTimestamp("2026-08-15T02:17:41.500Z");
  ASSERT_TRUE(t);
  // Trailing zeros of the fraction are dropped, so .500 prints as .5.
  EXPECT_EQ(formatTimestamp(*t), "2026-08-15T02:17:41.5Z");
  EXPECT_EQ(formatTimestamp(*parseTimestamp("1969-12-31T23:59:59Z")), "1969-12-31T23:59:59Z");
  // The offset is folded into UTC, so 10:00 at +01:00 becomes 09:00Z, and the nanosecond digit
  // survives.
  EXPECT_EQ(formatTimestamp(*parseTimestamp("2024-02-29T10:00:00.000000001+01:00")), "2024-02-29T09:00:00.000000001Z");
  EXPECT_FALSE(parseTimestamp("2023-02-29T10:00:00Z"));
  EXPECT_FALSE(parseTimestamp("0001-01-01T00:00:00Z"));  // outside what an instant holds
  EXPECT_FALSE(parseTimestamp("9999-12-31T23:59:59Z"));
  EXPECT_FALSE(parseDate("2023-2-01"));
  EXPECT_TRUE(parseDate("2000-02-29"));
}

TEST(Ids, NewIDIsVersion4) {
  auto id = newID();
  ASSERT_TRUE(id.ok());
  ASSERT_EQ(id->size(), 36u);
  EXPECT_EQ((*id)[14], '4');
  // Position 14 holds the version digit and position 19 the variant digit, which must be 8, 9, a
  // or b.
  EXPECT_NE(std::string("89ab").find((*id)[19]), std::string::npos);
  EXPECT_NE(*id, *newID());
}

TEST(Errors, WrapKeepsSentinelIdentity) {
  static const Sentinel errA{"a happened"};
  static const Sentinel errB{"a happened"};
  Error e = Error(errA).wrap("outer");
  EXPECT_EQ(e.text(), "outer: a happened");
  EXPECT_TRUE(e.is(errA));
  EXPECT_FALSE(e.is(errB));  // same text, other identity
}
