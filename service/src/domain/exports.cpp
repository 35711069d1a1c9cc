#include "domain/exports.h"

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

Result<std::string> VoterWorkbook(const std::vector<Voter>& voters) {
  if (voters.size() + 1 > xlsx::kMaxSheetRows) {
    return errorf("{} voters do not fit in one sheet of {} rows", voters.size(), xlsx::kMaxSheetRows);
  }
  WorkbookWriter w;
  // Registration numbers, telephones and dates are mostly distinct: a few texts per voter.
  w.reserveStrings(voters.size() * 4 + 64);
  SheetWriter& s = w.sheet(0);
  s.setName("Voters");
  writeVoterHeader(s);
  uint32_t row = 2;
  for (const Voter& v : voters) {
    for (uint32_t i = 0; i < kColumnCount; ++i) {
      const VoterColumn& c = voterColumns[i];
      if (c.text != nullptr) {
        s.setText(row, i + 1, v.*c.text);
      } else {
        s.setInteger(row, i + 1, v.*c.integer);
      }
    }
    ++row;
  }
  return w.save();
}

Result<std::string> ExportVoters(const Context& ctx, storage::Store& store, const storage::LocalContext& lc,
                                 const VoterFilters& filters) {
  VoterWhere where = buildVoterWhere(lc.profileID, filters);
  // One statement sees one consistent state of the register; the connection is released before
  // the workbook is built.
  TOVANA_ASSIGN(std::vector<Voter> voters, store.withConn(ctx, [&](Conn& c) -> Result<std::vector<Voter>> {
    TOVANA_ASSIGN(Stmt st, c.prepare(fmt::format("SELECT {} FROM voters {}{}", voterSelectColumns(), where.sql,
                                                 kVoterOrderBy)));
    bindArgs(st, where.args);
    std::vector<Voter> out;
    for (;;) {
      TOVANA_ASSIGN(bool row, st.step());
      if (!row) break;
      TOVANA_ASSIGN(Voter v, scanVoter(st));
      out.push_back(std::move(v));
    }
    return out;
  }));
  return VoterWorkbook(voters);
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
