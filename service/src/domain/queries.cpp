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

VoterWhere buildVoterWhere(std::string_view profileID, const VoterFilters& f, VoterSource source) {
  VoterWhere w;
  const bool derived = source == VoterSource::searchState;
  w.from = derived ? "temp.voter_search_live AS voters" : "voters";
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
    } else if (derived) {
      // The six fields, folded when the voter was written.
      conds.emplace_back("search_like(search, ?)");
      w.args.emplace_back(std::move(pattern));
    } else {
      conds.emplace_back(
          "(folded_like(regnum, ?) OR folded_like(first_name, ?) OR folded_like(middle_name, ?) OR "
          "folded_like(last_name, ?) OR folded_like(other_name, ?) OR folded_like(street, ?))");
      for (int i = 0; i < 6; i++) w.args.emplace_back(pattern);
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
                  const std::function<Status(const Stmt&)>& row) {
  const std::string sql =
      fmt::format("SELECT rowid, {} FROM voters {} AND rowid BETWEEN ? AND ? ORDER BY rowid", columns, w.sql);
  return store.readInRuns(ctx, "voters", [&](Conn& c, Store::RowRun& run) -> Status {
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
struct ListKeyView {
  std::string_view id, lastName, firstName, regnumNormalized;
};
struct ListKey {
  std::string id, lastName, firstName, regnumNormalized;
  ListKeyView view() const { return {id, lastName, firstName, regnumNormalized}; }
  void assign(const ListKeyView& v) {
    id.assign(v.id);
    lastName.assign(v.lastName);
    firstName.assign(v.firstName);
    regnumNormalized.assign(v.regnumNormalized);
  }
};

bool listBefore(const ListKeyView& x, const ListKeyView& y) {
  if (int c = nocaseCompare(x.lastName, y.lastName); c != 0) return c < 0;
  if (int c = nocaseCompare(x.firstName, y.firstName); c != 0) return c < 0;
  return x.regnumNormalized < y.regnumNormalized;  // BINARY: bytes, then length
}
bool keyBefore(const ListKey& x, const ListKey& y) { return listBefore(x.view(), y.view()); }

}  // namespace

// One pass over the register's search state gives both the total and the page: the matching
// voters' sort keys are read once, ordered here with the engine's own collation rules, and only
// the page's rows are then read in full from "voters". The election filter is applied from the
// election's marks instead of a subquery per voter. The answer is the one that a COUNT(*) and an
// ORDER BY ... LIMIT/OFFSET query with the full condition over "voters" give.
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
  const VoterWhere w = buildVoterWhere(lc.profileID, rest, VoterSource::searchState);

  return store.withConn(ctx, [&](Conn& c) -> Result<VoterPage> {
    TOVANA_TRY(storage::loadSearchState(c));
    // The election filter walks the election's marks beside the state, both in voter id order
    // (each table's own key), instead of building a set of them or probing per voter.
    Stmt marks;
    bool markRow = false;
    if (byMark) {
      TOVANA_ASSIGN(marks,
                    c.prepare("SELECT voter_id FROM election_voter_status WHERE election_id=? ORDER BY voter_id"));
      marks.bind(1, election);
      TOVANA_ASSIGN(markRow, marks.step());
    }
    auto isMarked = [&](std::string_view id) -> Result<bool> {
      while (markRow && marks.textView(0) < id) {
        TOVANA_ASSIGN(markRow, marks.step());
      }
      return markRow && marks.textView(0) == id;
    };
    // The first `want` voters in list order, kept as a heap whose top is the last of them: a row
    // is copied only when it goes before that one, so a search that matches most of the register
    // copies few of its keys.
    const auto from = static_cast<size_t>(offset);
    const size_t want = from + static_cast<size_t>(page.PageSize);
    std::vector<ListKey> keys;
    {
      TOVANA_ASSIGN(Stmt st, c.prepare("SELECT id, last_name, first_name, regnum_normalized FROM " + w.from + " " +
                                       w.sql + (byMark ? " ORDER BY id" : "")));
      bindArgs(st, w.args);
      const bool wantMarked = status == "marked";
      for (;;) {
        TOVANA_ASSIGN(bool row, st.step());
        if (!row) break;
        const ListKeyView v{st.textView(0), st.textView(1), st.textView(2), st.textView(3)};
        if (byMark) {
          TOVANA_ASSIGN(bool m, isMarked(v.id));
          if (m != wantMarked) continue;
        }
        page.Total++;
        if (keys.size() < want) {
          keys.emplace_back().assign(v);
          std::push_heap(keys.begin(), keys.end(), keyBefore);
        } else if (!keys.empty() && listBefore(v, keys.front().view())) {
          std::pop_heap(keys.begin(), keys.end(), keyBefore);
          keys.back().assign(v);
          std::push_heap(keys.begin(), keys.end(), keyBefore);
        }
      }
    }
    if (offset >= page.Total) return page;
    std::sort_heap(keys.begin(), keys.end(), keyBefore);
    const size_t to = keys.size();

    static const std::string byID = fmt::format("SELECT {} FROM voters WHERE id=?", voterSelectColumns());
    TOVANA_ASSIGN(Stmt st, c.prepare(byID));
    for (size_t i = from; i < to; i++) {
      st.bind(1, keys[i].id);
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
