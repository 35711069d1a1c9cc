#include "domain/queries.h"

#include <fmt/format.h>

#include <algorithm>

#include "common/text.h"
#include "domain/collation.h"
#include "domain/json_out.h"
#include "domain/text_index.h"
#include "xlsx/writer.h"

namespace tovana::domain {

using storage::Conn;
using storage::Stmt;
using storage::Store;

size_t likeCharsNeeded(std::string_view pattern) {
  size_t n = 0;
  for (char c : pattern) n += c != '%' && (static_cast<unsigned char>(c) & 0xc0) != 0x80;
  return n;
}

VoterWhere buildVoterWhere(std::string_view profileID, const VoterFilters& f) {
  VoterWhere w;
  // The unary "+" keeps the planner off the (profile_id, ...) indexes: every condition here must be
  // read from the row anyway, and a plain scan of the table beats an index walk that seeks each row.
  std::vector<std::string> conds = {"+profile_id = ?", "active = 1"};
  w.args.emplace_back(std::string(profileID));

  if (std::string q = trim(f.Search); !q.empty()) {
    // Both sides under simple case folding, so that "Øberg" typed as stored finds "Øberg" and
    // "øberg" alike; "%" and "_" typed by the user keep their LIKE meaning.
    std::string pattern = "%" + foldCase(q) + "%";
    if (likeCharsNeeded(pattern) > xlsx::kMaxCellTextLength) {
      // No field holds more characters than a workbook cell: such a text finds nobody.
      conds.emplace_back("0");
    } else {
      conds.emplace_back(
          "(folded_like(regnum, ?) OR folded_like(first_name, ?) OR folded_like(middle_name, ?) OR "
          "folded_like(last_name, ?) OR folded_like(other_name, ?) OR folded_like(street, ?))");
      for (int i = 0; i < 6; i++) w.args.emplace_back(pattern);
      w.searched = true;
    }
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

Status readVoters(const Context& ctx, Store& store, const VoterWhere& w, std::string_view columns,
                  const std::function<Status(const Stmt&)>& row, bool bounded) {
  const std::string sql =
      fmt::format("SELECT rowid, {} FROM voters {} AND rowid BETWEEN ? AND ? ORDER BY rowid", columns, w.sql);
  const auto budget = w.searched && bounded ? Context::Clock::duration(kSearchReadBudget) : Context::Clock::duration::zero();
  return store.readInRuns(ctx, "voters", budget, [&](Conn& c, Store::RowRun& run) -> Status {
    TOVANA_ASSIGN(Stmt st, c.prepare(sql));
    int i = bindArgs(st, w.args);
    st.bind(i++, run.first);
    st.bind(i, run.last);
    for (;;) {
      TOVANA_ASSIGN(bool more, st.step());
      if (!more) return {};
      TOVANA_TRY(row(st));
      run.took(st.int64(0));
    }
  });
}

namespace {

// The sort key of one matching voter; the list order is total because the normalised number is
// unique within the profile.
struct ListKey {
  int64_t rowid;
  std::string lastName, firstName, regnumNormalized;
};

bool listBefore(const ListKey& x, const ListKey& y) {
  if (int c = nocaseCompare(x.lastName, y.lastName); c != 0) return c < 0;
  if (int c = nocaseCompare(x.firstName, y.firstName); c != 0) return c < 0;
  return x.regnumNormalized < y.regnumNormalized;  // BINARY: bytes, then length
}

}  // namespace

// One pass over the register (in runs, see readVoters) gives both the total and the page: the
// matching voters' sort keys are read once, ordered here with the engine's own collation rules,
// and only the page's rows are then read in full. The election filter is applied from the election's mark set instead of a
// subquery per voter. The answer is the one that a COUNT(*) and an ORDER BY ... LIMIT/OFFSET
// query with the full condition give.
Result<VoterPage> ListVoters(const Context& ctx, Store& store, const storage::LocalContext& lc,
                             const VoterFilters& f) {
  VoterPage page;
  page.Page = clampPage(f.Page);
  page.PageSize = clampPageSize(f.PageSize);
  const int64_t offset = pageOffset(f.Page, f.PageSize);
  const std::string election = trim(f.ElectionID);
  const std::string status = toLowerSimple(trim(f.VoteStatus));
  const bool byMark = !election.empty() && (status == "marked" || status == "unmarked");
  VoterFilters rest = f;
  if (byMark) rest.ElectionID.clear();
  const VoterWhere w = buildVoterWhere(lc.profileID, rest);

  TextIndex marked;
  if (byMark) {
    TOVANA_ASSIGN(marked, store.withConn(ctx, [&](Conn& c) { return markedVoters(c, election); }));
  }
  std::vector<ListKey> keys;
  const bool wantMarked = status == "marked";
  TOVANA_TRY(readVoters(ctx, store, w, "id, last_name, first_name, regnum_normalized", [&](const Stmt& st) -> Status {
    if (byMark && (marked.find(st.textView(1)) != TextIndex::npos) != wantMarked) return {};
    keys.push_back(ListKey{st.int64(0), st.text(2), st.text(3), st.text(4)});
    return {};
  }));
  page.Total = static_cast<int64_t>(keys.size());
  if (offset >= page.Total) return page;
  const size_t from = static_cast<size_t>(offset);
  const size_t to = std::min(keys.size(), from + static_cast<size_t>(page.PageSize));
  // Only the page's window is ordered: everything before it is merely put before it.
  const auto first = keys.begin() + static_cast<std::ptrdiff_t>(from);
  if (from > 0) std::nth_element(keys.begin(), first, keys.end(), listBefore);
  std::partial_sort(first, keys.begin() + static_cast<std::ptrdiff_t>(to), keys.end(), listBefore);

  // The page's rows as they are now: a voter changed since its run was read shows its new fields.
  return store.withConn(ctx, [&](Conn& c) -> Result<VoterPage> {
    static const std::string byRowid = fmt::format("SELECT {} FROM voters WHERE rowid=?", voterSelectColumns());
    TOVANA_ASSIGN(Stmt st, c.prepare(byRowid));
    for (size_t i = from; i < to; i++) {
      st.bind(1, keys[i].rowid);
      TOVANA_ASSIGN(bool row, st.step());
      if (!row) return Error("voter row vanished during the listing");
      TOVANA_ASSIGN(Voter v, scanVoter(st));
      sqlite3_reset(st.raw());
      page.Items.push_back(std::move(v));
    }
    // The marks are looked up for the page's voters only, under the same trimmed id the filter used.
    if (!election.empty()) {
      if (byMark) {
        for (auto& v : page.Items) v.Marked = status == "marked";
      } else {
        TOVANA_ASSIGN(Stmt m, c.prepare("SELECT 1 FROM election_voter_status WHERE election_id=? AND voter_id=?"));
        for (auto& v : page.Items) {
          m.bindAll(election, v.ID);
          TOVANA_ASSIGN(bool row, m.step());
          v.Marked = row;
          sqlite3_reset(m.raw());
        }
      }
    }
    return page;
  });
}

// One pass reads the four columns of the active voters; each list keeps its distinct non-empty
// values (compared exactly) ordered ignoring ASCII case, as a DISTINCT ... ORDER BY ... COLLATE
// NOCASE query per column gives them, but without reading the register four times.
Result<VoterOptions> ListVoterOptions(const Context& ctx, Store& store, const storage::LocalContext& lc) {
  return store.withConn(ctx, [&](Conn& c) -> Result<VoterOptions> {
    VoterOptions out;
    std::vector<std::string>* lists[] = {&out.PollingAreas, &out.Zones, &out.Genders, &out.VotePreferences};
    TextIndex seen[4];
    TOVANA_ASSIGN(Stmt st, c.prepare("SELECT pa, zone, gender, vote_preference FROM voters "
                                     "WHERE +profile_id=? AND active=1"));
    st.bind(1, lc.profileID);
    for (;;) {
      TOVANA_ASSIGN(bool row, st.step());
      if (!row) break;
      for (int i = 0; i < 4; i++) {
        if (std::string_view v = st.textView(i); !v.empty()) seen[i].intern(v);
      }
    }
    for (int i = 0; i < 4; i++) {
      for (size_t k = 0; k < seen[i].size(); k++) lists[i]->emplace_back(seen[i].key(k));
      std::stable_sort(lists[i]->begin(), lists[i]->end(),
                       [](const std::string& x, const std::string& y) { return nocaseCompare(x, y) < 0; });
    }
    return out;
  });
}

nlohmann::ordered_json toJSON(const VoterPage& p) { return pageJSON(p); }

nlohmann::ordered_json toJSON(const VoterOptions& o) {
  return {{"polling_areas", jsonArray(o.PollingAreas)},
          {"zones", jsonArray(o.Zones)},
          {"genders", jsonArray(o.Genders)},
          {"vote_preferences", jsonArray(o.VotePreferences)}};
}

}  // namespace tovana::domain
