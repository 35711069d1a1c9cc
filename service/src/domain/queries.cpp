#include "domain/queries.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>

#include "common/os.h"
#include "common/text.h"
#include "domain/collation.h"
#include "domain/json_out.h"
#include "domain/text_index.h"
#include "domain/voter_filter.h"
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

std::optional<SearchText> searchText(const VoterFilters& f) {
  std::string q = trim(f.Search);
  if (q.empty()) return std::nullopt;
  // Both sides under simple case folding, so that "Øberg" typed as stored finds "Øberg" and
  // "øberg" alike; "%" and "_" typed by the user keep their LIKE meaning.
  SearchText t;
  t.folded = foldCase(q);
  t.pattern = "%" + t.folded + "%";
  // No field holds more characters than a workbook cell: such a text finds nobody.
  t.nobody = likeCharsNeeded(t.pattern) > xlsx::kMaxCellTextLength;
  return t;
}

std::optional<MarkFilter> markFilter(const VoterFilters& f) {
  std::string election = trim(f.ElectionID);
  if (election.empty()) return std::nullopt;
  const std::string status = toLowerSimple(trim(f.VoteStatus));
  if (status != "marked" && status != "unmarked") return std::nullopt;
  return MarkFilter{std::move(election), status == "marked"};
}

VoterWhere buildVoterWhere(std::string_view profileID, const VoterFilters& f) {
  VoterWhere w;
  w.from = "voters";
  // The unary "+" keeps the planner off the (profile_id, ...) indexes: every condition here must be
  // read from the row anyway, and a plain scan of the table beats an index walk that seeks each row.
  std::vector<std::string> conds = {"+profile_id = ?", "active = 1"};
  w.args.emplace_back(std::string(profileID));

  if (auto text = searchText(f)) {
    if (text->nobody) {
      conds.emplace_back("0");
    } else {
      std::string any;
      for (const char* column : kSearchedColumns) {
        any += fmt::format("{}folded_like({}, ?)", any.empty() ? "(" : " OR ", column);
        w.args.emplace_back(text->pattern);
      }
      conds.emplace_back(any + ")");
    }
  }

  for (const EqualFilterField& field : kEqualFilterFields) {
    std::string v = trim(f.*field.value);
    if (v.empty()) continue;
    conds.emplace_back(fmt::format("LOWER({}) = LOWER(?)", field.column));
    w.args.emplace_back(std::move(v));
  }

  for (const DateFilterField& field : kDateFilterFields) {
    if (const int v = dateFilterValue(f, field); v != 0) {
      conds.emplace_back(fmt::format("CAST(strftime('{}', birth_date) AS INTEGER) = ?", field.part));
      w.args.emplace_back(int64_t{v});
    }
  }

  if (auto marks = markFilter(f)) {
    conds.emplace_back(fmt::format(
        "{} (SELECT 1 FROM election_voter_status evs WHERE evs.voter_id=voters.id AND evs.election_id=?)",
        marks->marked ? "EXISTS" : "NOT EXISTS"));
    w.args.emplace_back(std::move(marks->election));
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

SearchScan::SearchScan() = default;
SearchScan::~SearchScan() = default;
SearchScan::SearchScan(SearchScan&&) noexcept = default;
SearchScan& SearchScan::operator=(SearchScan&&) noexcept = default;

Result<SearchScan> prepareSearchScan(Conn& c, const storage::SearchCopy& copy, const storage::SearchSnapshot& s,
                                     std::string_view profileID, const VoterFilters& f) {
  using storage::SearchRow;
  SearchScan scan;
  const std::vector<std::string>& values = s.values->all;
  scan.profile = copy.find(profileID);
  if (scan.profile == storage::SearchCopy::npos) {
    scan.none = true;
    return scan;
  }
  std::string folded;
  if (auto text = searchText(f)) {
    if (text->nobody) {
      scan.none = true;
      return scan;
    }
    folded = std::move(text->folded);
    scan.pattern = std::make_unique<storage::SearchPattern>(text->pattern);
  }
  // LOWER(column) = LOWER(?): decided once per distinct stored value.
  for (const EqualFilterField& field : kEqualFilterFields) {
    const std::string v = trim(f.*field.value);
    if (v.empty()) continue;
    const std::string wanted = asciiLowered(v);
    SearchScan::Equal& e = scan.equals.emplace_back(SearchScan::Equal{field.copyColumn, std::vector<char>(values.size())});
    for (size_t i = 0; i < values.size(); i++) e.ok[i] = asciiLowered(values[i]) == wanted;
  }
  for (const DateFilterField& field : kDateFilterFields) {
    if (const int v = dateFilterValue(f, field); v != 0) scan.dates.push_back({field.copyColumn, v});
  }
  if (auto marks = markFilter(f)) {
    scan.byMark = true;
    scan.wantMarked = marks->marked;
    scan.election = std::move(marks->election);
  }

  // A whole registration number: the index finds its voter, and nobody else can match.
  if (scan.pattern && copy.regnumAnswers(folded)) {
    TOVANA_ASSIGN(Stmt st, c.prepare("SELECT id FROM voters WHERE profile_id=? AND regnum_normalized=?"));
    st.bindAll(profileID, toUpperSimple(folded));
    std::vector<const SearchRow*> only;
    for (;;) {
      TOVANA_ASSIGN(bool row, st.step());
      if (!row) break;
      if (const SearchRow* r = storage::findSearchRow(s, st.textView(0)); r != nullptr) only.push_back(r);
    }
    std::sort(only.begin(), only.end(), [](const SearchRow* x, const SearchRow* y) { return x->id() < y->id(); });
    scan.only = std::move(only);
  }
  return scan;
}

namespace {

// All but the search text and the marks.
bool fieldsMatch(const SearchScan& scan, const storage::SearchRow& r) {
  if (r.profile != scan.profile || !r.active) return false;
  for (const auto& [column, value] : scan.dates) {
    if (r.*column != value) return false;
  }
  for (const SearchScan::Equal& e : scan.equals) {
    if (e.ok[r.*e.column] == 0) return false;
  }
  return true;
}

}  // namespace

Status scanSearchRows(const Context& ctx, SearchScan& scan, const storage::SearchSnapshot& s,
                      const std::function<void(const storage::SearchRow&)>& each) {
  using storage::SearchRow;
  if (scan.none) return {};
  auto rowMatches = [&](const SearchRow& r) -> Result<bool> {
    if (!fieldsMatch(scan, r)) return false;
    if (!scan.pattern) return true;
    return scan.pattern->matches(r.search(), &ctx);
  };
  if (scan.only) {
    for (const SearchRow* r : *scan.only) {
      TOVANA_ASSIGN(bool m, rowMatches(*r));
      if (m) each(*r);
    }
    return {};
  }
  const std::string_view piece = scan.pattern ? scan.pattern->asciiInfix() : std::string_view();
  size_t seen = 0;
  for (const auto& chunk : s.chunks) {
    if (++seen % 4 == 0 && ctx.done()) return Error::withSentinel(storage::errSqlInterrupted, "interrupted");
    const auto& rows = chunk->rows;
    if (piece.empty()) {
      for (const SearchRow& r : rows) {
        TOVANA_ASSIGN(bool m, rowMatches(r));
        if (m) each(r);
      }
      continue;
    }
    // A plain piece is looked for in the chunk's whole block of search blobs at once; each find
    // lies in one row's blob (no blob holds a NUL inside a field, and every one ends with a NUL).
    const char* const base = chunk->search.data();
    const size_t size = chunk->search.size();
    size_t at = 0, i = 0;
    while (at < size && i < rows.size()) {
      const auto* hit = static_cast<const char*>(os::findBytes(base + at, size - at, piece.data(), piece.size()));
      if (hit == nullptr) break;
      const auto off = static_cast<size_t>(hit - base);
      while (i < rows.size() && static_cast<size_t>(rows[i].searchText - base) + rows[i].searchSize <= off) i++;
      if (i == rows.size()) break;
      const SearchRow& r = rows[i];
      const size_t end = static_cast<size_t>(r.searchText - base) + r.searchSize;
      const bool inside = off + piece.size() <= end ||
                          os::findBytes(r.searchText, r.searchSize, piece.data(), piece.size()) != nullptr;
      if (inside && fieldsMatch(scan, r)) each(r);
      at = end;
      i++;
    }
  }
  return {};
}

Status keepByMarks(Conn& c, const SearchScan& scan, size_t registerSize,
                   const std::vector<const storage::SearchRow*>& found,
                   const std::function<void(const storage::SearchRow&)>& each) {
  // The election's marks: looked up per voter found when they are very few (each look-up may read
  // a page of its own), else walked beside them, both in voter id order.
  if (found.size() * 64 < registerSize) {
    TOVANA_ASSIGN(Stmt m, c.prepare("SELECT 1 FROM election_voter_status WHERE election_id=? AND voter_id=?"));
    for (const storage::SearchRow* r : found) {
      m.bindAll(scan.election, r->id());
      TOVANA_ASSIGN(bool marked, m.step());
      m.reset();
      if (marked == scan.wantMarked) each(*r);
    }
    return {};
  }
  TOVANA_ASSIGN(Stmt marks,
                c.prepare("SELECT voter_id FROM election_voter_status WHERE election_id=? ORDER BY voter_id"));
  marks.bind(1, scan.election);
  TOVANA_ASSIGN(bool markRow, marks.step());
  for (const storage::SearchRow* r : found) {
    const std::string_view id = r->id();
    while (markRow && marks.textView(0) < id) {
      TOVANA_ASSIGN(markRow, marks.step());
    }
    const bool marked = markRow && marks.textView(0) == id;
    if (marked == scan.wantMarked) each(*r);
  }
  return {};
}

Status matchSearchCopy(const Context& ctx, Conn& c, const storage::SearchCopy& copy, std::string_view profileID,
                       const VoterFilters& f, const std::function<void(const storage::SearchRow&)>& each) {
  const storage::SearchSnapshot s = copy.snapshot();
  TOVANA_ASSIGN(SearchScan scan, prepareSearchScan(c, copy, s, profileID, f));
  if (!scan.byMark) return scanSearchRows(ctx, scan, s, each);
  std::vector<const storage::SearchRow*> found;
  TOVANA_TRY(scanSearchRows(ctx, scan, s, [&](const storage::SearchRow& r) { found.push_back(&r); }));
  return keepByMarks(c, scan, copy.size(), found, each);
}

Result<SearchTaken> takeSearch(const Context& ctx, Store& store, std::string_view profileID, const VoterFilters& f) {
  return store.withConn(ctx, [&](Conn& c) -> Result<SearchTaken> {
    TOVANA_ASSIGN(const storage::SearchCopy* copy, storage::loadSearchState(c));
    SearchTaken t;
    t.snapshot = copy->snapshot();
    t.size = copy->size();
    TOVANA_ASSIGN(t.scan, prepareSearchScan(c, *copy, t.snapshot, profileID, f));
    return t;
  });
}

Result<bool> searchStillCurrent(Conn& c, const SearchTaken& t) {
  TOVANA_ASSIGN(const storage::SearchCopy* copy, storage::loadSearchState(c));
  return copy->id() == t.snapshot.copy && copy->version() == t.snapshot.version;
}

Result<std::optional<std::vector<const storage::SearchRow*>>> keepByMarksInSteps(
    const Context& ctx, Store& store, const SearchTaken& t, const std::vector<const storage::SearchRow*>& found) {
  using storage::SearchRow;
  using Kept = std::optional<std::vector<const SearchRow*>>;
  Kept kept;
  if (found.size() * 64 < t.size) {
    TOVANA_TRY(store.withConn(ctx, [&](Conn& c) -> Status {
      TOVANA_ASSIGN(bool current, searchStillCurrent(c, t));
      if (!current) return {};
      kept.emplace();
      return keepByMarks(c, t.scan, t.size, found, [&](const SearchRow& r) { kept->push_back(&r); });
    }));
    return kept;
  }
  // Many found: the election's marked voters, which the connection keeps beside its copy (read
  // the first time in steps that each hold the connection briefly).
  constexpr auto kStep = std::chrono::milliseconds(5);
  for (bool more = true; more;) {
    TOVANA_TRY(store.withConn(ctx, [&](Conn& c) -> Status {
      more = false;
      TOVANA_ASSIGN(bool current, searchStillCurrent(c, t));
      if (!current) return {};
      TOVANA_ASSIGN(const auto* marked,
                    storage::markedVoters(c, t.scan.election, std::chrono::steady_clock::now() + kStep));
      if (marked == nullptr) {
        more = true;
        return {};
      }
      // Both in voter id order.
      kept.emplace();
      auto m = marked->begin();
      for (const SearchRow* r : found) {
        const std::string_view id = r->id();
        while (m != marked->end() && std::string_view(*m) < id) ++m;
        const bool isMarked = m != marked->end() && std::string_view(*m) == id;
        if (isMarked == t.scan.wantMarked) kept->push_back(r);
      }
      return {};
    }));
  }
  return kept;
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
// The pass runs without the connection, over the copy's chunks as a first short lease took them;
// a second short lease reads the election's marks where they filter, and the page's rows, when
// nothing of the register changed in between. Should something have changed, the listing is made
// once more, and then under one lease.
Result<VoterPage> ListVoters(const Context& ctx, Store& store, const storage::LocalContext& lc,
                             const VoterFilters& f) {
  VoterPage page;
  page.Page = clampPage(f.Page);
  page.PageSize = clampPageSize(f.PageSize);
  const int64_t offset = pageOffset(f.Page, f.PageSize);
  const std::string election = trim(f.ElectionID);
  const std::optional<MarkFilter> marks = markFilter(f);
  const bool byMark = marks.has_value();

  // The first `want` voters in list order, kept as a heap whose top is the last of them.
  const auto from = static_cast<size_t>(offset);
  const size_t want = from + static_cast<size_t>(page.PageSize);
  std::vector<const storage::SearchRow*> keys;
  auto keep = [&](const storage::SearchRow& r) {
    page.Total++;
    if (keys.size() < want) {
      keys.push_back(&r);
      std::push_heap(keys.begin(), keys.end(), listBefore);
    } else if (!keys.empty() && listBefore(&r, keys.front())) {
      std::pop_heap(keys.begin(), keys.end(), listBefore);
      keys.back() = &r;
      std::push_heap(keys.begin(), keys.end(), listBefore);
    }
  };
  // The page's voters read in full, with their marks, under the lease that decided the page.
  auto readPage = [&](Conn& c) -> Status {
    if (offset >= page.Total) return {};
    std::sort_heap(keys.begin(), keys.end(), listBefore);
    static const std::string byID = fmt::format("SELECT {} FROM voters WHERE id=?", voterSelectColumns());
    TOVANA_ASSIGN(Stmt st, c.prepare(byID));
    for (size_t i = from; i < keys.size(); i++) {
      st.bind(1, keys[i]->id());
      TOVANA_ASSIGN(bool row, st.step());
      if (!row) return Error("voter row vanished during the listing");
      TOVANA_ASSIGN(Voter v, scanVoter(st));
      st.reset();
      page.Items.push_back(std::move(v));
    }
    // The marks are looked up for the page's voters only, under the same trimmed id the filter used.
    if (!election.empty()) {
      if (byMark) {
        for (auto& v : page.Items) v.Marked = marks->marked;
      } else {
        TOVANA_ASSIGN(Stmt m, c.prepare("SELECT 1 FROM election_voter_status WHERE election_id=? AND voter_id=?"));
        for (auto& v : page.Items) {
          m.bindAll(election, v.ID);
          TOVANA_ASSIGN(bool row, m.step());
          v.Marked = row;
          m.reset();
        }
      }
    }
    return {};
  };

  // The copy is brought up to date in short steps first, so that the read itself holds the
  // connection for its own work only.
  TOVANA_TRY(storage::catchUpSearchCopy(ctx, store, true));
  {
    TOVANA_ASSIGN(SearchTaken t, takeSearch(ctx, store, lc.profileID, f));
    std::vector<const storage::SearchRow*> found;
    TOVANA_TRY(scanSearchRows(ctx, t.scan, t.snapshot, [&](const storage::SearchRow& r) {
      if (byMark) {
        found.push_back(&r);
      } else {
        keep(r);
      }
    }));
    if (!byMark && offset >= page.Total) return page;
    bool current = true;
    if (byMark) {
      // The answer is the register's as the marks were read: its rows are read in a lease after
      // that only when no voter changed since the first.
      TOVANA_ASSIGN(auto kept, keepByMarksInSteps(ctx, store, t, found));
      current = kept.has_value();
      if (current) {
        for (const storage::SearchRow* r : *kept) keep(*r);
        if (offset >= page.Total) return page;
      }
    }
    if (current) {
      TOVANA_ASSIGN(bool read, store.withConn(ctx, [&](Conn& c) -> Result<bool> {
        TOVANA_ASSIGN(bool still, searchStillCurrent(c, t));
        if (!still) return false;
        TOVANA_TRY(readPage(c));
        return true;
      }));
      if (read) return page;
    }
  }
  return store.withConn(ctx, [&](Conn& c) -> Result<VoterPage> {
    page.Total = 0;
    keys.clear();
    page.Items.clear();
    TOVANA_ASSIGN(const storage::SearchCopy* copy, storage::loadSearchState(c));
    TOVANA_TRY(matchSearchCopy(ctx, c, *copy, lc.profileID, f, keep));
    TOVANA_TRY(readPage(c));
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
