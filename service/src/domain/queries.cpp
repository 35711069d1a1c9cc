#include "domain/queries.h"

#include <fmt/format.h>

#include <limits>
#include <unordered_set>

#include "common/text.h"
#include "domain/json_out.h"

namespace tovana::domain {

using storage::Conn;
using storage::Stmt;
using storage::Store;

const std::string& voterSelectColumns() {
  static const std::string cols = [] {
    std::string s = "id";
    for (const auto& c : voterColumns) s += fmt::format(", {}", c.sqlColumn);
    return s + ", active, created_at, updated_at";
  }();
  return cols;
}

VoterWhere buildVoterWhere(std::string_view profileID, const VoterFilters& f) {
  VoterWhere w;
  std::vector<std::string> conds = {"profile_id = ?", "active = 1"};
  w.args.emplace_back(std::string(profileID));

  if (std::string q = trim(f.Search); !q.empty()) {
    std::string pattern = "%" + toLowerSimple(q) + "%";
    // LIKE already ignores ASCII case, and LOWER() changes nothing but ASCII letters, so the
    // column needs no LOWER() of its own: same matches, one function call less per column and row.
    conds.emplace_back(
        "(regnum LIKE ? OR first_name LIKE ? OR middle_name LIKE ? OR last_name LIKE ? OR other_name LIKE ? OR "
        "street LIKE ?)");
    for (int i = 0; i < 6; i++) w.args.emplace_back(pattern);
  }

  const std::pair<const char*, const std::string*> equals[] = {
      {"pa", &f.PA}, {"zone", &f.Zone}, {"gender", &f.Gender}, {"vote_preference", &f.VotePreference}};
  for (const auto& [col, value] : equals) {
    std::string v = trim(*value);
    if (v.empty()) continue;
    conds.emplace_back(fmt::format("LOWER({}) = LOWER(?)", col));
    w.args.emplace_back(std::move(v));
  }

  if (f.BirthMonth >= 1 && f.BirthMonth <= 12) {
    conds.emplace_back("CAST(strftime('%m', birth_date) AS INTEGER) = ?");
    w.args.emplace_back(f.BirthMonth);
  }
  if (f.BirthDay >= 1 && f.BirthDay <= 31) {
    conds.emplace_back("CAST(strftime('%d', birth_date) AS INTEGER) = ?");
    w.args.emplace_back(f.BirthDay);
  }

  if (std::string election = trim(f.ElectionID); !election.empty()) {
    std::string status = toLowerSimple(trim(f.VoteStatus));
    const char* exists = status == "marked" ? "EXISTS" : status == "unmarked" ? "NOT EXISTS" : nullptr;
    if (exists != nullptr) {
      conds.emplace_back(fmt::format(
          "{} (SELECT 1 FROM election_voter_status evs WHERE evs.voter_id=voters.id AND evs.election_id=?)", exists));
      w.args.emplace_back(std::move(election));
    }
  }

  w.sql = "WHERE ";
  for (size_t i = 0; i < conds.size(); i++) {
    if (i > 0) w.sql += " AND ";
    w.sql += conds[i];
  }
  return w;
}

int bindArgs(Stmt& st, const std::vector<SqlArg>& args, int first) {
  int i = first;
  for (const auto& a : args) {
    if (const auto* s = std::get_if<std::string>(&a)) {
      st.bind(i++, *s);
    } else {
      st.bind(i++, std::get<int64_t>(a));
    }
  }
  return i;
}

Result<Voter> scanVoter(const Stmt& row, int first) {
  Voter v;
  int i = first;
  v.ID = row.text(i++);
  for (const auto& c : voterColumns) {
    if (c.text != nullptr) {
      v.*c.text = row.text(i++);
    } else {
      v.*c.integer = row.int64(i++);
    }
  }
  v.Active = row.int64(i++) == 1;
  v.CreatedAt = parseTimestamp(row.textView(i++)).value_or(Instant{});
  v.UpdatedAt = parseTimestamp(row.textView(i++)).value_or(Instant{});
  return v;
}

int64_t clampPage(int64_t page) { return page < 1 ? 1 : page; }

int64_t clampPageSize(int64_t pageSize) {
  if (pageSize < 1) return 25;
  return pageSize > 100 ? 100 : pageSize;
}

int64_t pageOffset(int64_t page, int64_t pageSize) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  int64_t before = clampPage(page) - 1;
  int64_t size = clampPageSize(pageSize);
  return before > kMax / size ? kMax : before * size;
}

Result<VoterPage> ListVoters(const Context& ctx, Store& store, const storage::LocalContext& lc,
                             const VoterFilters& f) {
  VoterWhere w = buildVoterWhere(lc.profileID, f);
  VoterPage page;
  page.Page = clampPage(f.Page);
  page.PageSize = clampPageSize(f.PageSize);
  const int64_t offset = pageOffset(f.Page, f.PageSize);
  const std::string election = trim(f.ElectionID);

  return store.withConn(ctx, [&](Conn& c) -> Result<VoterPage> {
    {
      TOVANA_ASSIGN(Stmt st, c.prepare("SELECT COUNT(*) FROM voters " + w.sql));
      bindArgs(st, w.args);
      TOVANA_ASSIGN(bool row, st.step());
      page.Total = row ? st.int64(0) : 0;
    }
    {
      TOVANA_ASSIGN(Stmt st, c.prepare(fmt::format("SELECT {} FROM voters {}{} LIMIT ? OFFSET ?",
                                                    voterSelectColumns(), w.sql, kVoterOrderBy)));
      int i = bindArgs(st, w.args);
      st.bind(i++, page.PageSize);
      st.bind(i++, offset);
      for (;;) {
        TOVANA_ASSIGN(bool row, st.step());
        if (!row) break;
        TOVANA_ASSIGN(Voter v, scanVoter(st));
        page.Items.push_back(std::move(v));
      }
    }
    // The marks are looked up for the page's voters only, under the same trimmed id the filter used.
    if (!election.empty() && !page.Items.empty()) {
      TOVANA_ASSIGN(Stmt st, c.prepare("SELECT 1 FROM election_voter_status WHERE election_id=? AND voter_id=?"));
      for (auto& v : page.Items) {
        st.bindAll(election, v.ID);
        TOVANA_ASSIGN(bool row, st.step());
        v.Marked = row;
        sqlite3_reset(st.raw());
      }
    }
    return page;
  });
}

Result<VoterOptions> ListVoterOptions(const Context& ctx, Store& store, const storage::LocalContext& lc) {
  return store.withConn(ctx, [&](Conn& c) -> Result<VoterOptions> {
    VoterOptions out;
    const std::pair<const char*, std::vector<std::string>*> lists[] = {{"pa", &out.PollingAreas},
                                                                       {"zone", &out.Zones},
                                                                       {"gender", &out.Genders},
                                                                       {"vote_preference", &out.VotePreferences}};
    for (const auto& [col, list] : lists) {
      TOVANA_ASSIGN(Stmt st, c.prepare(fmt::format(
                                 "SELECT DISTINCT {0} FROM voters WHERE profile_id=? AND active=1 AND {0}!='' "
                                 "ORDER BY {0} COLLATE NOCASE",
                                 col)));
      st.bind(1, lc.profileID);
      for (;;) {
        TOVANA_ASSIGN(bool row, st.step());
        if (!row) break;
        list->push_back(st.text(0));
      }
    }
    return out;
  });
}

nlohmann::ordered_json toJSON(const VoterPage& p) {
  return pageJSON(jsonArray(p.Items, [](const Voter& v) { return toJSON(v); }), p.Page, p.PageSize, p.Total);
}

nlohmann::ordered_json toJSON(const VoterOptions& o) {
  return {{"polling_areas", jsonArray(o.PollingAreas)},
          {"zones", jsonArray(o.Zones)},
          {"genders", jsonArray(o.Genders)},
          {"vote_preferences", jsonArray(o.VotePreferences)}};
}

}  // namespace tovana::domain
