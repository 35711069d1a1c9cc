// What the local-row routes read from a request: query numbers and the voter filters.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "api/route_inputs.h"

namespace tovana::api {
namespace {

// kMax and kMin are what queryInteger is expected to return when the digits overflow in either
// direction, instead of wrapping around or failing.
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

// Each case pairs raw text with its expected value. Only one optional sign followed by decimal
// digits counts, and anything else gives 0: spaces, a point, a second sign, a bare sign or hex.
// For example, "-9223372036854775809" is one below kMin and clamps to kMin.
TEST(QueryInteger, SignedDecimalOrZeroSaturated) {
  const std::vector<std::pair<std::string, int64_t>> cases = {
      {"", 0},   {"12", 12},   {"+3", 3},   {"-7", -7},   {"007", 7},  {"3.0", 0},   {" 3", 0}, {"3 ", 0},
      {"+", 0},  {"-", 0},     {"+-1", 0},  {"--1", 0},   {"abc", 0},  {"0x10", 0},  {"1e3", 0},
      {"9223372036854775807", kMax},        {"9223372036854775808", kMax},      {"99999999999999999999999", kMax},
      {"-9223372036854775808", kMin},       {"-9223372036854775809", kMin},     {"+99999999999999999999", kMax},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(queryInteger(text), want) << "'" << text << "'";
}

// Only the first of repeated parameters is kept, so pa=A wins over pa=B. %20 and + decode to
// spaces with no trimming, and %2B3 reads as +3. page=abc becomes 0, and page_size 500 comes back
// as given.
TEST(VoterFilters, FirstValuesKeptAsDecoded) {
  auto req = Request::make("GET",
                           "/v1/desktop/voters?q=%20smith%20&pa=A&pa=B&zone=N+1&gender=&vote_pref=x&birth_month=%2B3"
                           "&birth_day=-2&election_id=e1&vote_status=marked&page=abc&page_size=500");
  auto f = voterFiltersFromRequest(req);
  EXPECT_EQ(f.Search, " smith ");
  EXPECT_EQ(f.PA, "A");
  EXPECT_EQ(f.Zone, "N 1");
  EXPECT_EQ(f.Gender, "");
  EXPECT_EQ(f.VotePreference, "x");
  EXPECT_EQ(f.BirthMonth, 3);
  EXPECT_EQ(f.BirthDay, -2);
  EXPECT_EQ(f.ElectionID, "e1");
  EXPECT_EQ(f.VoteStatus, "marked");
  EXPECT_EQ(f.Page, 0);
  EXPECT_EQ(f.PageSize, 500);
}

}  // namespace
}  // namespace tovana::api
