/*
 * Reads what routes over the workspace's rows need before calling the domain: signed decimal query
 * numbers, the voter filters of a query string, and the open store with the local context its rows
 * belong to.
 */
#include "api/route_inputs.h"

#include <charconv>
#include <limits>
#include <string>

#include "api/answers.h"

namespace tovana::api {

int64_t queryInteger(std::string_view text) {
  std::string_view digits = text;
  bool plus = false;
  if (!digits.empty() && digits.front() == '+') {
    digits.remove_prefix(1);
    plus = true;
  }
  // from_chars takes a leading "-" itself; "+-1" and a bare sign are not numbers.
  if (digits.empty() || (plus && digits.front() == '-')) return 0;
  int64_t v = 0;
  const char* end = digits.data() + digits.size();
  auto [ptr, ec] = std::from_chars(digits.data(), end, v);
  // Trailing characters make the whole text 0, so "12a" gives 0, not 12.
  if (ptr != end) return 0;
  // All digits but beyond the range, such as twenty nines, gives the int64 maximum; with a leading
  // '-' it gives the minimum.
  if (ec == std::errc::result_out_of_range) {
    return digits.front() == '-' ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
  }
  if (ec != std::errc()) return 0;
  return v;
}

domain::VoterFilters voterFiltersFromRequest(const Request& req) {
  domain::VoterFilters f;
  // An absent parameter gives an empty text, and an absent number gives 0.
  f.Search = req.query("q");
  f.PA = req.query("pa");
  f.Zone = req.query("zone");
  f.Gender = req.query("gender");
  f.VotePreference = req.query("vote_pref");
  f.BirthMonth = queryInteger(req.query("birth_month"));
  f.BirthDay = queryInteger(req.query("birth_day"));
  f.ElectionID = req.query("election_id");
  f.VoteStatus = req.query("vote_status");
  f.Page = queryInteger(req.query("page"));
  f.PageSize = queryInteger(req.query("page_size"));
  return f;
}

std::optional<LocalStore> requireLocalStore(Response& res, const Request& req, storage::Vault& vault,
                                            const std::function<void(const Error&)>& onError) {
  auto store = requireStore(res, vault);
  // requireStore has already written the locked answer here.
  if (!store) return std::nullopt;
  auto lc = storage::loadLocalContext(req.ctx, **store);
  if (!lc.ok()) {
    onError(lc.error());
    return std::nullopt;
  }
  return LocalStore{std::move(*store), std::move(*lc)};
}

}  // namespace tovana::api
