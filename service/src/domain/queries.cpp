#include "domain/queries.h"

#include <fmt/format.h>

#include <algorithm>

#include "common/text.h"
#include "domain/collation.h"
#include "domain/json_out.h"
#include "domain/text_index.h"
#include "storage/like.h"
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
  w.from = "voters";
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

namespace {

std::string asciiLowered(std::string_view v) {
  std::string out(v);
  for (char& ch : out) {
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch + 32);
  }
  return out;
}

}  // namespace

Status matchSearchCopy(const Context& ctx, Conn& c, const storage::SearchCopy& copy, std::string_view profileID,
                       const VoterFilters& f, const std::function<void(const storage::SearchRow&)>& each) {
  using storage::SearchRow;
  const uint32_t profile = copy.find(profileID);
  if (profile == storage::SearchCopy::npos) return {};

  std::optional<storage::SearchPattern> pattern;
  if (std::string q = trim(f.Search); !q.empty()) {
    // As buildVoterWhere: both sides folded, "%" and "_" keep their meaning, and a text longer
    // than any field finds nobody.
    std::string p = "%" + foldCase(q) + "%";
    if (likeCharsNeeded(p) > xlsx::kMaxCellTextLength) return {};
    pattern.emplace(p);
  }
  // LOWER(column) = LOWER(?): the engine's LOWER folds ASCII letters only. Decided once per
  // distinct stored value.
  struct Equal {
    uint32_t SearchRow::*column;
    std::vector<char> ok;
  };
  std::vector<Equal> equals;
  const std::pair<uint32_t SearchRow::*, const std::string*> filters[] = {{&SearchRow::pa, &f.PA},
                                                                         {&SearchRow::zone, &f.Zone},
                                                                         {&SearchRow::gender, &f.Gender},
                                                                         {&SearchRow::votePreference, &f.VotePreference}};
  for (const auto& [column, value] : filters) {
    const std::string v = trim(*value);
    if (v.empty()) continue;
    const std::string wanted = asciiLowered(v);
    Equal& e = equals.emplace_back(Equal{column, std::vector<char>(copy.values().size())});
    for (size_t i = 0; i < copy.values().size(); i++) e.ok[i] = asciiLowered(copy.values()[i]) == wanted;
  }
  const int month = f.BirthMonth >= 1 && f.BirthMonth <= 12 ? static_cast<int>(f.BirthMonth) : 0;
  const int day = f.BirthDay >= 1 && f.BirthDay <= 31 ? static_cast<int>(f.BirthDay) : 0;
  const std::string election = trim(f.ElectionID);
  const std::string status = toLowerSimple(trim(f.VoteStatus));
  const bool byMark = !election.empty() && (status == "marked" || status == "unmarked");

  std::vector<const SearchRow*> found;
  size_t seen = 0;
  for (const SearchRow& r : copy.rows()) {
    if (++seen % 8192 == 0 && ctx.done()) return Error::withSentinel(storage::errSqlInterrupted, "interrupted");
    if (r.profile != profile || !r.active) continue;
    if (month != 0 && r.birthMonth != month) continue;
    if (day != 0 && r.birthDay != day) continue;
    bool ok = true;
    for (const Equal& e : equals) ok = ok && e.ok[r.*e.column] != 0;
    if (!ok) continue;
    if (pattern) {
      TOVANA_ASSIGN(bool m, pattern->matches(r.search(), &ctx));
      if (!m) continue;
    }
    if (byMark) {
      found.push_back(&r);
    } else {
      each(r);
    }
  }
  if (!byMark) return {};

  // The election's marks: looked up per voter found when they are very few (each look-up may read
  // a page of its own), else walked beside them, both in voter id order.
  const bool wantMarked = status == "marked";
  if (found.size() * 64 < copy.rows().size()) {
    TOVANA_ASSIGN(Stmt m, c.prepare("SELECT 1 FROM election_voter_status WHERE election_id=? AND voter_id=?"));
    for (const SearchRow* r : found) {
      m.bindAll(election, r->id());
      TOVANA_ASSIGN(bool marked, m.step());
      sqlite3_reset(m.raw());
      if (marked == wantMarked) each(*r);
    }
    return {};
  }
  TOVANA_ASSIGN(Stmt marks,
                c.prepare("SELECT voter_id FROM election_voter_status WHERE election_id=? ORDER BY voter_id"));
  marks.bind(1, election);
  TOVANA_ASSIGN(bool markRow, marks.step());
  for (const SearchRow* r : found) {
    const std::string_view id = r->id();
    while (markRow && marks.textView(0) < id) {
      TOVANA_ASSIGN(markRow, marks.step());
    }
    const bool marked = markRow && marks.textView(0) == id;
    if (marked == wantMarked) each(*r);
  }
  return {};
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

// The list order is total because the normalised number is unique within the profile.
bool listBefore(const storage::SearchRow* x, const storage::SearchRow* y) {
  if (int c = nocaseCompare(x->lastName(), y->lastName()); c != 0) return c < 0;
  if (int c = nocaseCompare(x->firstName(), y->firstName()); c != 0) return c < 0;
  return x->regnumNormalized() < y->regnumNormalized();  // BINARY: bytes, then length
}

}  // namespace

// One pass over the connection's copy of the search state gives both the total and the page: the
// matching voters are ordered here with the engine's own collation rules, and only the page's rows
// are then read in full from "voters". The answer is the one that a COUNT(*) and an ORDER BY ...
// LIMIT/OFFSET query with the full condition over "voters" give.
Result<VoterPage> ListVoters(const Context& ctx, Store& store, const storage::LocalContext& lc,
                             const VoterFilters& f) {
  VoterPage page;
  page.Page = clampPage(f.Page);
  page.PageSize = clampPageSize(f.PageSize);
  const int64_t offset = pageOffset(f.Page, f.PageSize);
  const std::string election = trim(f.ElectionID);
  const std::string status = toLowerSimple(trim(f.VoteStatus));
  const bool byMark = !election.empty() && (status == "marked" || status == "unmarked");

  // The copy is brought up to date in short steps first, so that the read itself holds the
  // connection for its own work only.
  TOVANA_TRY(storage::catchUpSearchCopy(ctx, store, true));
  return store.withConn(ctx, [&](Conn& c) -> Result<VoterPage> {
    TOVANA_ASSIGN(const storage::SearchCopy* copy, storage::loadSearchState(c));
    // The first `want` voters in list order, kept as a heap whose top is the last of them.
    const auto from = static_cast<size_t>(offset);
    const size_t want = from + static_cast<size_t>(page.PageSize);
    std::vector<const storage::SearchRow*> keys;
    TOVANA_TRY(matchSearchCopy(ctx, c, *copy, lc.profileID, f, [&](const storage::SearchRow& r) {
      page.Total++;
      if (keys.size() < want) {
        keys.push_back(&r);
        std::push_heap(keys.begin(), keys.end(), listBefore);
      } else if (!keys.empty() && listBefore(&r, keys.front())) {
        std::pop_heap(keys.begin(), keys.end(), listBefore);
        keys.back() = &r;
        std::push_heap(keys.begin(), keys.end(), listBefore);
      }
    }));
    if (offset >= page.Total) return page;
    std::sort_heap(keys.begin(), keys.end(), listBefore);
    const size_t to = keys.size();

    static const std::string byID = fmt::format("SELECT {} FROM voters WHERE id=?", voterSelectColumns());
    TOVANA_ASSIGN(Stmt st, c.prepare(byID));
    for (size_t i = from; i < to; i++) {
      st.bind(1, keys[i]->id());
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
