/*
 * Turns the texts of an uploaded sheet into voter inputs: buildHeaderMap maps normalised header
 * names to cell positions, columnPositions resolves that map against voterColumns, and importRow
 * reads each row by those positions. Integer columns go through parseImportAge, and both date
 * columns are rewritten to "YYYY-MM-DD" before cleanVoterInput checks the rest. Dates try the
 * written forms first and fall back to a serial day number. The only state kept between calls is
 * the column-key array, built on first use and never changed.
 */
#include "domain/import_rows.h"

#include <array>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "common/text.h"
#include "common/timefmt.h"

namespace tovana::domain {

// Only ASCII underscore, space and hyphen are dropped, so "Reg - Date" and "regdate" give the same
// key.
std::string normalizeHeader(std::string_view text) {
  std::string t = trim(text);
  std::string kept;
  kept.reserve(t.size());
  for (char c : t) {
    if (c != '_' && c != ' ' && c != '-') kept.push_back(c);
  }
  return toLowerSimple(kept);
}

HeaderMap buildHeaderMap(const std::vector<std::string_view>& headerCells) {
  HeaderMap m;
  // A later position overwrites an earlier one with the same key, so a repeated header maps to its
  // rightmost cell; an empty header row gives an empty map.
  for (size_t i = 0; i < headerCells.size(); ++i) m[normalizeHeader(headerCells[i])] = i;
  return m;
}

std::string headerKey(const VoterColumn& column) { return normalizeHeader(column.jsonKey); }

namespace {

bool allDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

int toInt(std::string_view s) {
  int v = 0;
  for (char c : s) v = v * 10 + (c - '0');
  return v;
}

std::optional<std::string> checkedDate(int y, int m, int d) {
  if (m < 1 || m > 12 || d < 1 || !validDate(y, static_cast<unsigned>(m), static_cast<unsigned>(d))) {
    return std::nullopt;
  }
  return formatDate({y, static_cast<unsigned>(m), static_cast<unsigned>(d)});
}

std::optional<std::string> writtenDate(std::string_view t) {
  if (t.size() == 10 && t[4] == '-' && t[7] == '-' && allDigits(t.substr(0, 4)) && allDigits(t.substr(5, 2)) &&
      allDigits(t.substr(8, 2))) {
    return checkedDate(toInt(t.substr(0, 4)), toInt(t.substr(5, 2)), toInt(t.substr(8, 2)));
  }
  // Anything not exactly "YYYY-MM-DD" is split as month/day/year at the first two slashes; a third
  // slash stays in the year part and fails allDigits.
  size_t s1 = t.find('/');
  if (s1 == std::string_view::npos) return std::nullopt;
  size_t s2 = t.find('/', s1 + 1);
  if (s2 == std::string_view::npos) return std::nullopt;
  std::string_view m = t.substr(0, s1), d = t.substr(s1 + 1, s2 - s1 - 1), y = t.substr(s2 + 1);
  if (!allDigits(m) || !allDigits(d) || !allDigits(y) || m.size() > 2 || d.size() > 2) return std::nullopt;
  if (y.size() == 4) return checkedDate(toInt(y), toInt(m), toInt(d));
  // Two-digit years pivot at 69: "1/2/68" gives 2068-01-02 and "1/2/69" gives 1969-01-02.
  if (y.size() == 2) {
    int yy = toInt(y);
    return checkedDate(yy >= 69 ? 1900 + yy : 2000 + yy, toInt(m), toInt(d));
  }
  return std::nullopt;
}

// Plain decimal: optional sign, digits with an optional fraction (".5" and "5." included).
std::optional<double> decimalNumber(std::string_view t) {
  size_t i = 0;
  if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
  size_t digits = 0;
  bool point = false;
  for (; i < t.size(); ++i) {
    if (t[i] >= '0' && t[i] <= '9') {
      ++digits;
    } else if (t[i] == '.' && !point) {
      point = true;
    } else {
      return std::nullopt;
    }
  }
  // A sign or a point with no digit, such as "-" or ".", is refused; exponents and commas were
  // already refused by the loop.
  if (digits == 0) return std::nullopt;
  std::string copy(t);
  return std::strtod(copy.c_str(), nullptr);
}

const Sentinel errInvalidDate{"invalid date"};

}  // namespace

Result<std::string> normalizeImportDate(std::string_view text) {
  std::string t = trim(text);
  if (t.empty()) return std::string();
  if (auto d = writtenDate(t)) return *d;
  auto x = decimalNumber(t);
  if (!x || !std::isfinite(*x) || *x < 0) return Error(errInvalidDate);
  // Serial 0 is 1899-12-30 and serial 1 is 1899-12-31; maxDays is the serial of 9999-12-31, the
  // latest accepted date. Both statics are computed once.
  static const long long base = daysFromCivil({1899, 12, 30});
  static const long long maxDays = daysFromCivil({9999, 12, 31}) - base;
  // Checked before any conversion to an integer, so huge numbers are refused, not converted.
  if (*x >= static_cast<double>(maxDays + 1)) return Error(errInvalidDate);
  long long days;
  // From serial 62 on, the value is rounded to whole seconds before flooring: 45000.9999999 is
  // 3888086399.991 s, which rounds to 3888086400 s, day 45001. Below 62 the fraction is simply
  // dropped.
  if (*x >= 62) {
    // The time of day is rounded to whole seconds first: a fraction within half a second of
    // midnight belongs to the next day.
    double secs = std::round(*x * 86400.0);
    days = static_cast<long long>(std::floor(secs / 86400.0));
  } else {
    days = static_cast<long long>(std::floor(*x));
  }
  // Rounding can still carry a value just under maxDays + 1 onto the day after 9999-12-31, which
  // this second check refuses.
  if (days > maxDays) return Error(errInvalidDate);
  return formatDate(civilFromDays(base + days));
}

int64_t parseImportAge(std::string_view text) {
  size_t i = 0;
  bool neg = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) neg = text[i++] == '-';
  std::string_view digits = text.substr(i);
  // No trimming happens here, so " 12" gives 0; an empty text or a lone sign fails allDigits and
  // also gives 0.
  if (!allDigits(digits)) return 0;
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  int64_t v = 0;
  for (char c : digits) {
    int d = c - '0';
    if (!neg) {
      // The bound is checked before the multiply, so v never overflows; negatives build downward,
      // so "-9223372036854775808" is reached exactly rather than saturating.
      if (v > (kMax - d) / 10) return kMax;
      v = v * 10 + d;
    } else {
      if (v < (kMin + d) / 10) return kMin;
      v = v * 10 - d;
    }
  }
  return v;
}

ColumnPositions columnPositions(const HeaderMap& headers) {
  static const std::array<std::string, voterColumns.size()> keys = [] {
    std::array<std::string, voterColumns.size()> k;
    for (size_t i = 0; i < voterColumns.size(); ++i) k[i] = headerKey(voterColumns[i]);
    return k;
  }();
  ColumnPositions out;
  for (size_t i = 0; i < voterColumns.size(); ++i) {
    auto it = headers.find(keys[i]);
    out[i] = it != headers.end() ? it->second : kNoColumn;
  }
  return out;
}

ImportedRow importRow(const std::vector<std::string_view>& cells, const HeaderMap& headers) {
  return importRow(cells, columnPositions(headers));
}

ImportedRow importRow(const std::vector<std::string_view>& cells, const ColumnPositions& columns) {
  ImportedRow out;
  VoterInput in;
  for (size_t i = 0; i < voterColumns.size(); ++i) {
    const VoterColumn& c = voterColumns[i];
    std::string text;
    // kNoColumn is the largest size_t, so a column the header lacks and a cell past a short row's
    // end both leave the text empty.
    if (columns[i] < cells.size()) {
      // trim, skipped for a cell that starts and ends with printable ASCII (never white space).
      std::string_view cell = cells[columns[i]];
      auto printable = [](char ch) { return ch > ' ' && ch < 0x7f; };
      text = cell.empty() || (printable(cell.front()) && printable(cell.back())) ? std::string(cell) : trim(cell);
    }
    // Each voter column names either a text member or an integer member; an empty or missing
    // integer cell stores 0.
    if (c.text != nullptr) {
      in.*c.text = std::move(text);
    } else {
      in.*c.integer = parseImportAge(text);
    }
  }
  auto regDate = normalizeImportDate(in.RegDate);
  if (!regDate.ok()) {
    // Only the registration number is kept on a failed date, so the issue can still name the row;
    // both dates are checked before cleanVoterInput sees any field.
    out.input.Regnum = in.Regnum;
    out.error = Error("regDate is not a valid date");
    return out;
  }
  auto birthDate = normalizeImportDate(in.BirthDate);
  if (!birthDate.ok()) {
    out.input.Regnum = in.Regnum;
    out.error = Error("birthDate is not a valid date");
    return out;
  }
  in.RegDate = *regDate;
  in.BirthDate = *birthDate;
  auto clean = cleanVoterInput(std::move(in));
  if (!clean.ok()) {
    out.error = clean.error();
    return out;
  }
  out.input = std::move(*clean);
  return out;
}

}  // namespace tovana::domain
