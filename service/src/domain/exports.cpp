#include "domain/exports.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "domain/collation.h"
#include "xlsx/writer.h"

namespace tovana::domain {

using storage::Conn;
using storage::Stmt;
using xlsx::SheetWriter;
using xlsx::WorkbookWriter;

namespace {

constexpr auto kColumnCount = static_cast<uint32_t>(voterColumns.size());

void writeVoterHeader(SheetWriter& s) {
  for (uint32_t i = 0; i < kColumnCount; ++i) s.setText(1, i + 1, voterColumns[i].jsonKey);
}

}  // namespace

Result<std::string> VoterTemplate() {
  WorkbookWriter w;
  SheetWriter& voters = w.sheet(0);
  voters.setName("Voters");
  writeVoterHeader(voters);
  voters.setStyle(1, 1, 1, kColumnCount, xlsx::CellStyle::Header);
  voters.freezeRows(1);
  voters.setColumnWidth(1, kColumnCount, 15);

  SheetWriter& help = w.addSheet("Instructions");
  static const char* const rows[][2] = {
      {"TOVANA VOTER IMPORT TEMPLATE", nullptr},
      {"Required", "regnum and either firstName or lastName"},
      {"Dates", "Use YYYY-MM-DD, for example 1985-04-23"},
      {"Supplementary", "Adds transfer-in or newly supplied voters; it never deletes existing records."},
      {"Master", "Adds or updates a supplied master list; missing voters are never deleted."},
      {"Skip", "Keeps an existing record when the same registration number is found."},
      {"Overwrite", "Updates the existing record while preserving its Tovana ID and election history."},
  };
  for (uint32_t r = 0; r < std::size(rows); ++r) {
    help.setText(r + 1, 1, rows[r][0]);
    if (rows[r][1] != nullptr) help.setText(r + 1, 2, rows[r][1]);
  }
  help.setColumnWidth(1, 1, 20);
  help.setColumnWidth(2, 2, 90);
  w.setActiveSheet(0);
  return w.save();
}

namespace {

// The voter sheet: the header, then one streamed row per voter from `next`, which answers false
// after the last voter and otherwise writes the voter's row (or only moves on when given no sheet,
// past the last row a sheet holds).
template <typename Next>
Status fillVoterSheet(WorkbookWriter& w, size_t expected, Next&& next) {
  // Registration numbers, telephones and dates are mostly distinct: a few texts per voter.
  w.reserveStrings(expected * 4 + 64);
  SheetWriter& s = w.sheet(0);
  s.setName("Voters");
  writeVoterHeader(s);
  // At most about 40 bytes a cell for sheets of under ten million rows; room reserved and never
  // written is never touched.
  s.reserveStreamed(expected * (kColumnCount * 40 + 24));
  size_t count = 0;
  for (;; ++count) {
    const bool fits = count + 2 <= xlsx::kMaxSheetRows;
    TOVANA_ASSIGN(bool more, next(fits ? &s : nullptr, static_cast<uint32_t>(count + 2)));
    if (!more) break;
  }
  if (count + 1 > xlsx::kMaxSheetRows) {
    return errorf("{} voters do not fit in one sheet of {} rows", count, xlsx::kMaxSheetRows);
  }
  return {};
}

}  // namespace

Result<std::string> VoterWorkbook(const std::vector<Voter>& voters) {
  WorkbookWriter w;
  size_t at = 0;
  TOVANA_TRY(fillVoterSheet(w, voters.size(), [&](SheetWriter* s, uint32_t row) -> Result<bool> {
    if (at == voters.size()) return false;
    const Voter& v = voters[at++];
    if (s == nullptr) return true;
    s->beginRow(row);
    for (const VoterColumn& c : voterColumns) {
      if (c.text != nullptr) {
        s->addText(v.*c.text);
      } else {
        s->addInteger(v.*c.integer);
      }
    }
    return true;
  }));
  return w.save();
}

namespace {

// The matching voters' fields, read in one pass in the table's order: each row's texts back to
// back in blocks that are filled and never moved, and the rows in chunks of a fixed count, so that
// gathering them costs one allocation of a block or a chunk now and then and never the copy of all
// gathered so far (a buffer that doubles copies hundreds of MB in a step that holds the connection
// and that no give-way can stop).
class ExportRows {
 public:
  static constexpr size_t kTexts = kColumnCount;  // the 20 text columns, then regnum_normalized
  struct Row {
    const char* start;
    int64_t age;
    uint32_t end[kTexts];  // where each text ends, from `start`
  };

  // Room for a row of `n` bytes of text, in one piece.
  char* room(size_t n) {
    if (n > blockLeft_) {
      const size_t size = std::max(n, kBlockBytes);
      blocks_.push_back(std::make_unique_for_overwrite<char[]>(size));
      blockAt_ = blocks_.back().get();
      blockLeft_ = size;
    }
    char* at = blockAt_;
    blockAt_ += n;
    blockLeft_ -= n;
    return at;
  }
  Row& add() {
    if (count_ % kChunkRows == 0) chunks_.push_back(std::make_unique_for_overwrite<Row[]>(kChunkRows));
    return chunks_.back()[count_++ % kChunkRows];
  }

  size_t size() const { return count_; }
  const Row& operator[](size_t i) const { return chunks_[i / kChunkRows][i % kChunkRows]; }
  static std::string_view text(const Row& r, size_t k) {
    const size_t from = k == 0 ? 0 : r.end[k - 1];
    return std::string_view(r.start + from, r.end[k] - from);
  }

 private:
  static constexpr size_t kBlockBytes = size_t{1} << 20;
  static constexpr size_t kChunkRows = 4096;
  std::vector<std::unique_ptr<char[]>> blocks_;
  char* blockAt_ = nullptr;
  size_t blockLeft_ = 0;
  std::vector<std::unique_ptr<Row[]>> chunks_;
  size_t count_ = 0;
};

// Column of each voter column in the export's query, and its text slot (or -1 for the age).
struct ExportColumns {
  std::string sql;
  int textSlot[kColumnCount];
  int lastName = -1, firstName = -1;
};

const ExportColumns& exportColumns() {
  static const ExportColumns cols = [] {
    ExportColumns c;
    int slot = 0;
    for (uint32_t i = 0; i < kColumnCount; ++i) {
      c.sql += fmt::format("{}{}", i == 0 ? "" : ", ", voterColumns[i].sqlColumn);
      c.textSlot[i] = voterColumns[i].text != nullptr ? slot++ : -1;
      if (std::string_view(voterColumns[i].sqlColumn) == "last_name") c.lastName = c.textSlot[i];
      if (std::string_view(voterColumns[i].sqlColumn) == "first_name") c.firstName = c.textSlot[i];
    }
    c.sql += ", regnum_normalized";
    return c;
  }();
  return cols;
}

}  // namespace

Result<std::string> ExportVoters(const Context& ctx, storage::Store& store, const storage::LocalContext& lc,
                                 const VoterFilters& filters) {
  VoterWhere where = buildVoterWhere(lc.profileID, filters);
  const ExportColumns& cols = exportColumns();
  WorkbookWriter w;
  {
    // The register is read in runs (see readVoters), so that no mark waits behind the export for
    // long, and with no bound on its length: each matching voter is in it exactly once, as its run
    // read it. Its rows are ordered
    // here rather than by the engine, whose sorter would copy every whole row through its runs;
    // they are let go once the sheet holds them, before the package is written.
    ExportRows data;
    TOVANA_TRY(readVoters(ctx, store, where, cols.sql, [&](const Stmt& st) -> Status {
      std::string_view texts[ExportRows::kTexts];
      int64_t age = 0;
      size_t k = 0, bytes = 0;
      for (int i = 0; i <= static_cast<int>(kColumnCount); ++i) {
        if (i < static_cast<int>(kColumnCount) && cols.textSlot[i] < 0) {
          age = st.int64(i + 1);
          continue;
        }
        texts[k] = st.textView(i + 1);
        bytes += texts[k++].size();
      }
      char* at = data.room(bytes);
      ExportRows::Row& r = data.add();
      r.start = at;
      r.age = age;
      for (k = 0; k < ExportRows::kTexts; ++k) {
        if (!texts[k].empty()) std::memcpy(at, texts[k].data(), texts[k].size());
        at += texts[k].size();
        r.end[k] = static_cast<uint32_t>(at - r.start);
      }
      return {};
    }));

    // The voter list's total order: last and first name under the engine's NOCASE rules, then the
    // normalised number (unique within the profile) by its bytes.
    struct Key {
      std::string_view last, first, number;
      const ExportRows::Row* row;
    };
    std::vector<Key> order;
    order.reserve(data.size());
    for (size_t i = 0; i < data.size(); ++i) {
      const ExportRows::Row& r = data[i];
      order.push_back({ExportRows::text(r, cols.lastName), ExportRows::text(r, cols.firstName),
                       ExportRows::text(r, ExportRows::kTexts - 1), &r});
    }
    std::sort(order.begin(), order.end(), [](const Key& x, const Key& y) {
      if (int c = nocaseCompare(x.last, y.last); c != 0) return c < 0;
      if (int c = nocaseCompare(x.first, y.first); c != 0) return c < 0;
      return x.number < y.number;
    });

    size_t at = 0;
    TOVANA_TRY(fillVoterSheet(w, order.size(), [&](SheetWriter* s, uint32_t row) -> Result<bool> {
      if (at == order.size()) return false;
      const ExportRows::Row& r = *order[at++].row;
      if (s == nullptr) return true;
      s->beginRow(row);
      for (uint32_t i = 0; i < kColumnCount; ++i) {
        if (cols.textSlot[i] >= 0) {
          s->addText(ExportRows::text(r, static_cast<size_t>(cols.textSlot[i])));
        } else {
          s->addInteger(r.age);
        }
      }
      return true;
    }));
  }
  return w.save();
}

Result<std::string> TurnoutWorkbook(const TurnoutSummary& summary) {
  WorkbookWriter w;
  SheetWriter& s = w.sheet(0);
  s.setName("Turnout");
  const char* headers[] = {"Polling area", "Eligible voters", "Marked voted", "Remaining", "Turnout percent"};
  for (uint32_t i = 0; i < 5; ++i) s.setText(1, i + 1, headers[i]);
  uint32_t row = 2;
  for (const TurnoutArea& a : summary.Areas) {
    s.setText(row, 1, a.PA);
    s.setInteger(row, 2, a.Total);
    s.setInteger(row, 3, a.Voted);
    s.setInteger(row, 4, a.Remaining);
    s.setNumber(row, 5, a.Percent);
    ++row;
  }
  ++row;  // one empty row before the total
  s.setText(row, 1, "TOTAL");
  s.setInteger(row, 2, summary.Total);
  s.setInteger(row, 3, summary.Voted);
  s.setInteger(row, 4, summary.Remaining);
  s.setNumber(row, 5, summary.Percent);
  return w.save();
}

}  // namespace tovana::domain
