/*
 * Renders a stored cell number as the text its number format shows. renderNumber first checks the
 * value with plainDecimal. It splits the code with splitSections and picks a section with
 * chooseSection, by sign or by the sections' conditions, then classifies that section with
 * parseSection. Date sections go through serialToDateText, time sections become HH:MM:SS of the
 * day's fraction, and digit sections are filled by formatDigits, which rounds with roundDecimal
 * and groups with groupThousands. A section marked unsupported, General or text, or a value no
 * section takes, falls back to generalNumber.
 */
#include "xlsx/number_format.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <vector>

#include "common/timefmt.h"

namespace tovana::xlsx {

// Ids with no case here and outside the two date ranges below return empty, which renderNumber
// treats as General.
std::string_view builtinFormatCode(int id) {
  switch (id) {
    case 1: return "0";
    case 2: return "0.00";
    case 3: return "#,##0";
    case 4: return "#,##0.00";
    case 9: return "0%";
    case 10: return "0.00%";
    case 14: return "mm-dd-yy";
    case 15: return "d-mmm-yy";
    case 16: return "d-mmm";
    case 17: return "mmm-yy";
    case 18: return "h:mm AM/PM";
    case 19: return "h:mm:ss AM/PM";
    case 20: return "h:mm";
    case 21: return "h:mm:ss";
    case 22: return "m/d/yy h:mm";
    case 37: return "#,##0 ;(#,##0)";
    case 38: return "#,##0 ;[Red](#,##0)";
    case 39: return "#,##0.00;(#,##0.00)";
    case 40: return "#,##0.00;[Red](#,##0.00)";
    case 45: return "mm:ss";
    case 46: return "[h]:mm:ss";
    case 47: return "mmss.0";
    case 49: return "@";
    default: break;
  }
  // Locale-dependent date formats (East Asian built-ins) have no fixed code; any date code will do.
  if ((id >= 27 && id <= 36) || (id >= 50 && id <= 58)) return "yyyy-mm-dd";
  return "";
}

// Works on the text, not on a double, so no digit is lost: the sign is taken, digits are collected
// while counting those before the point, and an exponent shifts that count. "1.5E-3" gives digits
// "15" and pointPos 1 - 3 = -2, so two zeros go before the digits: "0.0015". "007.50" gives
// pointPos 3; leading and trailing zeros are then stripped to "7.5".
std::string plainDecimal(std::string_view v) {
  size_t i = 0;
  bool neg = false;
  if (i < v.size() && (v[i] == '-' || v[i] == '+')) neg = v[i++] == '-';
  std::string digits;
  long long pointPos = 0;  // digits before the decimal point
  bool any = false, seenPoint = false;
  for (; i < v.size(); ++i) {
    char c = v[i];
    if (c >= '0' && c <= '9') {
      digits.push_back(c);
      if (!seenPoint) ++pointPos;
      any = true;
    } else if (c == '.' && !seenPoint) {
      seenPoint = true;
    } else {
      break;
    }
  }
  // Empty text, or only a sign or a point, is not a number.
  if (!any) return "";
  // Only an exponent may follow the digits; any other trailing character rejects the whole text.
  if (i < v.size()) {
    if (v[i] != 'e' && v[i] != 'E') return "";
    ++i;
    bool eneg = false;
    if (i < v.size() && (v[i] == '-' || v[i] == '+')) eneg = v[i++] == '-';
    // An 'e' with no exponent digits, as in "5e" or "5e+", is rejected.
    if (i >= v.size()) return "";
    long long e = 0;
    for (; i < v.size(); ++i) {
      if (v[i] < '0' || v[i] > '9') return "";
      e = e * 10 + (v[i] - '0');
      if (e > 400) return "";  // beyond any double
    }
    pointPos += eneg ? -e : e;
  }
  // digits with the point after pointPos digits (may be negative or beyond the end).
  std::string intPart, fracPart;
  // For "1.5E+3", pointPos is 4, past the two digits, so the second case pads with zeros to
  // "1500".
  if (pointPos <= 0) {
    intPart = "0";
    fracPart = std::string(static_cast<size_t>(-pointPos), '0') + digits;
  } else if (pointPos >= static_cast<long long>(digits.size())) {
    intPart = digits + std::string(static_cast<size_t>(pointPos) - digits.size(), '0');
  } else {
    intPart = digits.substr(0, static_cast<size_t>(pointPos));
    fracPart = digits.substr(static_cast<size_t>(pointPos));
  }
  size_t nz = intPart.find_first_not_of('0');
  intPart = nz == std::string::npos ? "0" : intPart.substr(nz);
  while (!fracPart.empty() && fracPart.back() == '0') fracPart.pop_back();
  std::string out;
  // A negative zero such as "-0.000" prints as "0".
  if (neg && !(intPart == "0" && fracPart.empty())) out.push_back('-');
  out += intPart;
  if (!fracPart.empty()) out += "." + fracPart;
  return out;
}

// For example, serial 1 in the 1900 system gives days 1, which is below 60, so base moves to
// 1899-12-31 and the result is 1 January 1900. Serial 61 counts from 1899-12-30 and lands on 1
// March 1900. In the 1904 system, serial 0 is 1 January 1904.
std::string serialToDateText(double serial, bool date1904) {
  if (!std::isfinite(serial) || serial < 0) return "";
  // Time of day is rounded to whole seconds before the day is taken.
  double seconds = std::round(serial * 86400.0);
  // A serial a fraction of a second short of midnight, such as 0.999999999, rounds to 86400
  // seconds and so to the next day.
  double wholeDays = std::floor(seconds / 86400.0);
  if (wholeDays > 2958465.0) return "";  // past 9999-12-31
  auto days = static_cast<long long>(wholeDays);
  long long base;
  if (date1904) {
    base = daysFromCivil({1904, 1, 1});
  } else {
    // The 1900 system counts a 29 February 1900 that never was (serial 60); before it, day 1 is
    // 1 January 1900.
    if (days == 60) return "1900-02-29";
    base = daysFromCivil({1899, 12, 30});
    if (days < 60) base += 1;
  }
  return formatDate(civilFromDays(base + days));
}

namespace {

// Splits a code at ';' signs outside quotes. A backslash pair is copied whole, so an escaped ';'
// stays inside its section. "0;-0;\"none;\"" gives three sections. There is always at least one
// section, and a trailing ';' adds an empty one.
std::vector<std::string> splitSections(std::string_view code) {
  std::vector<std::string> out(1);
  bool quoted = false;
  for (size_t i = 0; i < code.size(); ++i) {
    char c = code[i];
    if (c == '"') quoted = !quoted;
    if (!quoted && c == '\\' && i + 1 < code.size()) {
      out.back() += code.substr(i, 2);
      ++i;
      continue;
    }
    if (!quoted && c == ';') {
      out.emplace_back();
      continue;
    }
    out.back().push_back(c);
  }
  return out;
}

// One element of a section: a digit placeholder, the decimal point, or literal text.
struct Token {
  enum Kind { Digit, Point, Literal } kind;
  char ch;          // '0', '#', '?' for Digit
  std::string text; // for Literal
};

// What one section reads as. date and time are set from the letters at the end of parseSection.
// percent counts '%' signs, each a multiplication by 100. scaleThousands counts trailing commas,
// each a division by 1000.
struct Parsed {
  std::vector<Token> tokens;
  bool date = false, time = false, general = false, text = false, unsupported = false;
  bool grouping = false;
  int percent = 0;
  int scaleThousands = 0;
};

// Reads one section character by character. Quoted text, escaped characters and currency text in
// "[$...]" become literal tokens, and adjacent literals merge through lit. Date and time letters
// print nothing: they only mark the section as a date or a time, and renderNumber then ignores its
// digit tokens.
Parsed parseSection(std::string_view s) {
  Parsed p;
  bool hasY = false, hasD = false, hasM = false, hasH = false, hasS = false;
  auto lit = [&](std::string t) {
    if (!p.tokens.empty() && p.tokens.back().kind == Token::Literal) {
      p.tokens.back().text += t;
    } else {
      p.tokens.push_back({Token::Literal, 0, std::move(t)});
    }
  };
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    char lc = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (c == '"') {
      size_t j = s.find('"', i + 1);
      if (j == std::string_view::npos) j = s.size();
      lit(std::string(s.substr(i + 1, j - i - 1)));
      i = j;
    } else if (c == '\\' && i + 1 < s.size()) {
      lit(std::string(1, s[++i]));
    } else if (c == '[') {
      size_t j = s.find(']', i);
      if (j == std::string_view::npos) j = s.size();
      std::string_view inner = s.substr(i + 1, j - i - 1);
      if (!inner.empty() && inner[0] == '$') {
        size_t dash = inner.find('-');
        // Only the text between '$' and the first '-' is kept, so "[$abc-x]" prints "abc".
        lit(std::string(inner.substr(1, dash == std::string_view::npos ? inner.npos : dash - 1)));
      } else if (!inner.empty()) {
        // Other bracket contents count only by their first letter: h, m or s marks time, as in
        // "[h]". Anything else, such as a condition, prints nothing.
        char f = static_cast<char>(std::tolower(static_cast<unsigned char>(inner[0])));
        if (f == 'h') hasH = true;
        if (f == 'm') hasM = true;
        if (f == 's') hasS = true;
      }
      i = j;
    } else if (c == '_' || c == '*') {
      // Padding and fill directives take the next character's width; nothing to print here.
      if (c == '_') lit(" ");
      // Skips the character that follows, so "_)" gives one space and "*-" gives nothing.
      ++i;
    } else if (c == '0' || c == '#' || c == '?') {
      p.tokens.push_back({Token::Digit, c, {}});
    } else if (c == '.') {
      p.tokens.push_back({Token::Point, '.', {}});
    } else if (c == ',') {
      // Between digit placeholders: grouping; after the last one: divide by 1000.
      bool before = !p.tokens.empty() && p.tokens.back().kind == Token::Digit;
      bool after = i + 1 < s.size() && (s[i + 1] == '0' || s[i + 1] == '#' || s[i + 1] == '?');
      if (before && after) {
        p.grouping = true;
      } else if (before) {
        // A comma adds no token, so in "0,," the second comma still follows a digit and the value
        // is divided by a million.
        ++p.scaleThousands;
      } else {
        lit(",");
      }
    } else if (c == '%') {
      ++p.percent;
      lit("%");
    } else if (lc == 'e' && i + 1 < s.size() && (s[i + 1] == '+' || s[i + 1] == '-')) {
      p.unsupported = true;  // scientific notation
      ++i;
    } else if (c == '/' && !p.tokens.empty() && p.tokens.back().kind == Token::Digit) {
      p.unsupported = true;  // fractions
    } else if (lc == 'y') {
      hasY = true;
    } else if (lc == 'd') {
      hasD = true;
    } else if (lc == 'm') {
      hasM = true;
    } else if (lc == 'h') {
      hasH = true;
    } else if (lc == 's') {
      hasS = true;
    } else if (lc == 'g' && s.substr(i).size() >= 7 &&
               (s.substr(i, 7) == "General" || s.substr(i, 7) == "general" || s.substr(i, 7) == "GENERAL")) {
      p.general = true;
      i += 6;
    } else if (c == '@') {
      p.text = true;
    } else if (lc == 'a' && (s.substr(i, 5) == "AM/PM" || s.substr(i, 5) == "am/pm")) {
      // AM/PM marks a time, but its text is not printed, since times come out on a 24-hour clock.
      hasH = true;
      i += 4;
    } else {
      lit(std::string(1, c));
    }
  }
  // A lone 'm' is a month, so "mmm-yy" is a date. With h or s present it is minutes, so "mm:ss"
  // and "h:mm" are times. Any y or d makes a date even with hours, as in "m/d/yy h:mm".
  if (hasY || hasD || (hasM && !hasH && !hasS)) {
    p.date = true;
  } else if (hasH || hasS || hasM) {
    p.time = true;
  }
  return p;
}

// Walks the digits right to left, putting a comma before every third one, then reverses the
// result: "1234567" becomes "1,234,567".
void groupThousands(std::string& digits) {
  std::string out;
  int n = 0;
  for (size_t i = digits.size(); i-- > 0;) {
    if (n > 0 && n % 3 == 0) out.push_back(',');
    out.push_back(digits[i]);
    ++n;
  }
  digits.assign(out.rbegin(), out.rend());
}

// Rounds plain decimal text (no sign) to `frac` fraction digits, halves away from zero as
// spreadsheets do, working on the shortest decimal form so 2.5 and 1.005 round up.
std::pair<std::string, std::string> roundDecimal(const std::string& plain, int frac) {
  size_t dot = plain.find('.');
  std::string ip = plain.substr(0, dot);
  std::string fp = dot == std::string::npos ? "" : plain.substr(dot + 1);
  auto n = static_cast<size_t>(frac);
  // Only the first dropped digit decides. With frac 2, "1.005" keeps "00" and rounds up on the
  // '5'.
  bool up = fp.size() > n && fp[n] >= '5';
  if (fp.size() > n) fp.resize(n);
  fp.append(n - fp.size(), '0');
  if (up) {
    // The carry runs through nines. "9.96" to one digit gives all "99", which becomes "00" and
    // then gets a new leading '1', so ip is "10" and fp is "0".
    std::string all = ip + fp;
    size_t i = all.size();
    while (i > 0) {
      --i;
      if (all[i] == '9') {
        all[i] = '0';
      } else {
        ++all[i];
        break;
      }
      if (i == 0) all.insert(all.begin(), '1');
    }
    ip = all.substr(0, all.size() - n);
    fp = all.substr(all.size() - n);
  }
  return {ip, fp};
}

// Renders |x| into the section's tokens; the sign is left to renderNumber. With "#,##0.0#" and
// 1234.5, the code gets maxFrac 2 and minFrac 1. Rounding gives "1234" and "50", trimmed to "5".
// The four integer slots take "1234", grouped to "1,234", and the result is "1,234.5".
std::string formatDigits(double x, const Parsed& p) {
  // Placeholders before and after the first decimal point.
  size_t point = p.tokens.size();
  for (size_t i = 0; i < p.tokens.size(); ++i) {
    if (p.tokens[i].kind == Token::Point) {
      point = i;
      break;
    }
  }
  int minFrac = 0, maxFrac = 0;
  for (size_t i = point; i < p.tokens.size(); ++i) {
    if (p.tokens[i].kind == Token::Digit) {
      ++maxFrac;
      if (p.tokens[i].ch != '#') ++minFrac;
    }
  }
  // Scaling comes before rounding, so "0%" of 0.125 rounds 12.5 up to "13%".
  for (int k = 0; k < p.percent; ++k) x *= 100.0;
  for (int k = 0; k < p.scaleThousands; ++k) x /= 1000.0;
  auto [intDigits, fracDigits] = roundDecimal(plainDecimal(fmt::format("{}", std::fabs(x))), maxFrac);
  while (static_cast<int>(fracDigits.size()) > minFrac && fracDigits.back() == '0') fracDigits.pop_back();
  // A zero integer part gives no digits, so '#' slots stay empty (".5" under "#.##") while '0'
  // slots show "0".
  if (intDigits == "0") intDigits.clear();

  // Integer placeholders are filled from the right; extra leading digits go before the first one.
  std::vector<size_t> intSlots;
  for (size_t i = 0; i < point; ++i) {
    if (p.tokens[i].kind == Token::Digit) intSlots.push_back(i);
  }
  std::vector<std::string> fill(p.tokens.size());
  long long d = static_cast<long long>(intDigits.size()) - 1;
  for (size_t k = intSlots.size(); k-- > 0;) {
    size_t slot = intSlots[k];
    if (d >= 0) {
      fill[slot] = std::string(1, intDigits[static_cast<size_t>(d)]);
      --d;
    } else if (p.tokens[slot].ch == '0') {
      fill[slot] = "0";
    } else if (p.tokens[slot].ch == '?') {
      fill[slot] = " ";
    }
  }
  // Integer digits beyond the slots go before the first slot: "12345" under "00" fills the slots
  // with "45" and puts "123" ahead of them.
  std::string leading = d >= 0 ? intDigits.substr(0, static_cast<size_t>(d) + 1) : "";
  size_t fi = 0;
  for (size_t i = point; i < p.tokens.size(); ++i) {
    if (p.tokens[i].kind != Token::Digit) continue;
    if (fi < fracDigits.size()) {
      fill[i] = std::string(1, fracDigits[fi]);
    } else if (p.tokens[i].ch == '?') {
      fill[i] = " ";
    }
    ++fi;
  }
  std::string out;
  bool intStarted = false;
  std::string intRun;  // contiguous integer digits, grouped when asked
  // Groups only a contiguous run of integer digits, leading digits included; any non-digit token
  // ends the run.
  auto flushInt = [&]() {
    if (intRun.empty()) return;
    if (p.grouping) groupThousands(intRun);
    out += intRun;
    intRun.clear();
  };
  for (size_t i = 0; i < p.tokens.size(); ++i) {
    const Token& t = p.tokens[i];
    if (i < point && t.kind == Token::Digit) {
      if (!intStarted) {
        intRun += leading;
        intStarted = true;
      }
      intRun += fill[i];
      continue;
    }
    // With no integer slot before the point, the extra digits go before the point: ".00" shows 3.5
    // as "3.50".
    if (i == point && !intStarted) {
      out += leading;
      intStarted = true;
    }
    flushInt();
    if (t.kind == Token::Literal) {
      out += t.text;
    } else if (t.kind == Token::Point) {
      // Only the first point prints; later point tokens are dropped. The point prints even with no
      // fraction digit after it: "#.##" shows 3 as "3.".
      if (i == point) out += ".";
    } else {
      out += fill[i];
    }
  }
  if (!intStarted) out += leading;
  flushInt();
  return out;
}

// The condition a section may carry, such as "[<=9999999]".
struct Condition {
  enum Op { None, Lt, Le, Gt, Ge, Eq, Ne } op = None;
  double limit = 0;

  // None never meets, so a section without a condition never takes a value by condition.
  bool meets(double x) const {
    switch (op) {
      case Lt: return x < limit;
      case Le: return x <= limit;
      case Gt: return x > limit;
      case Ge: return x >= limit;
      case Eq: return x == limit;
      case Ne: return x != limit;
      case None: break;
    }
    return false;
  }
};

// Finds the first bracket outside quotes and escapes that holds an operator and a number:
// "[<=9999999]" gives Le with 9999999. Two-sign operators are tried first so "<=" is not read as
// "<". A colour such as "[Red]", or a bracket whose number does not parse, is passed over and the
// next bracket is tried; with none found, op stays None.
Condition sectionCondition(std::string_view s) {
  bool quoted = false;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '"') quoted = !quoted;
    if (quoted) continue;
    if (c == '\\') {
      ++i;
      continue;
    }
    if (c != '[') continue;
    size_t j = s.find(']', i);
    if (j == std::string_view::npos) break;
    std::string_view inner = s.substr(i + 1, j - i - 1);
    i = j;
    static constexpr std::pair<std::string_view, Condition::Op> ops[] = {
        {"<=", Condition::Le}, {">=", Condition::Ge}, {"<>", Condition::Ne},
        {"<", Condition::Lt},  {">", Condition::Gt},  {"=", Condition::Eq},
    };
    for (const auto& [text, op] : ops) {
      if (inner.substr(0, text.size()) != text) continue;
      std::string_view num = inner.substr(text.size());
      while (!num.empty() && num.front() == ' ') num.remove_prefix(1);
      while (!num.empty() && num.back() == ' ') num.remove_suffix(1);
      // from_chars does not accept a leading '+'.
      if (!num.empty() && num.front() == '+') num.remove_prefix(1);
      double limit = 0;
      auto [end, ec] = std::from_chars(num.data(), num.data() + num.size(), limit);
      if (num.empty() || ec != std::errc() || end != num.data() + num.size() || !std::isfinite(limit)) break;
      return {op, limit};
    }
  }
  return {};
}

// Whether every value that meets none of the conditions is negative: tried at each limit, between
// them and past the last, since each condition changes its answer only at its limit.
bool onlyNegativesFail(const Condition& a, const Condition& b) {
  // With "[>=0]" and no second condition, the probes are 0 and 1, and both meet, so every value
  // left over is negative and shows without a minus. With "[<=9999999]", the probe 10000000 meets
  // neither condition, so the answer is false.
  std::vector<double> probes{0};
  for (const Condition* c : {&a, &b}) {
    if (c->op != Condition::None && c->limit > 0) probes.push_back(c->limit);
  }
  std::sort(probes.begin(), probes.end());
  for (size_t i = 0, n = probes.size(); i + 1 < n; ++i) probes.push_back((probes[i] + probes[i + 1]) / 2);
  probes.push_back(probes[probes.size() - 1] + 1);
  for (double p : probes) {
    if (!a.meets(p) && !b.meets(p)) return false;
  }
  return true;
}

struct Choice {
  size_t section;  // npos when no section takes the value
  bool absolute;   // the section is for negative values only and shows them without a minus
};

// Without conditions the sections go by sign: positive (and the rest), negative, zero. With them,
// the first section whose condition the value meets, else the section after the conditional ones.
Choice chooseSection(const std::vector<std::string>& sections, double x) {
  // Only the first two sections' conditions are read.
  Condition first = sectionCondition(sections[0]);
  Condition second = sections.size() >= 2 ? sectionCondition(sections[1]) : Condition{};
  if (first.op == Condition::None && second.op == Condition::None) {
    // A negative value uses section 1 without its minus, so "0;(0)" shows -5 as "(5)". Zero uses
    // section 2 only when one exists. With a single section, negatives use section 0 and
    // renderNumber adds the minus.
    if (x < 0 && sections.size() >= 2) return {1, true};
    if (x == 0 && sections.size() >= 3) return {2, false};
    return {0, false};
  }
  // A section for "<0" or "<=-1" only ever takes negatives, so it shows them without a minus, as a
  // sign-chosen section would.
  auto negativesOnly = [](const Condition& c) {
    return (c.op == Condition::Lt || c.op == Condition::Le) && c.limit <= 0;
  };
  if (first.meets(x)) return {0, negativesOnly(first)};
  if (second.meets(x)) return {1, negativesOnly(second)};
  // Values that meet neither condition go to the section after the conditional ones. When that
  // section does not exist, npos sends renderNumber back to General.
  size_t rest = second.op != Condition::None ? 2 : 1;
  if (rest >= sections.size()) return {std::string_view::npos, false};
  return {rest, onlyNegativesFail(first, second)};
}

}  // namespace

std::string generalNumber(double x) {
  // x == 0 also catches -0.
  if (x == 0) return "0";
  // Whole numbers up to 2^53 are exact in a double: registration numbers and telephones keep every
  // digit. Anything else shows at most 15 significant digits, as spreadsheets keep them.
  if (std::trunc(x) == x && std::fabs(x) <= 9007199254740992.0) return fmt::format("{:.0f}", x);
  // For 0.1 + 0.2, "{:.14e}" keeps 15 significant digits, "3.00000000000000e-01", which
  // plainDecimal writes as "0.3". 1e20 is whole but past 2^53, so it comes here too and prints as
  // "100000000000000000000".
  return plainDecimal(fmt::format("{:.14e}", x));
}

std::string renderNumber(std::string_view value, std::string_view formatCode, bool date1904) {
  if (plainDecimal(value).empty()) return std::string(value);
  // strtod accepts what plainDecimal accepted; value has no locale-specific parts.
  std::string valueCopy(value);
  double x = std::strtod(valueCopy.c_str(), nullptr);
  // A value that plainDecimal reads but that overflows a double, such as "1e309", is shown written
  // out in full.
  if (!std::isfinite(x)) return plainDecimal(value);
  std::string general = generalNumber(x);
  if (formatCode.empty()) return general;
  std::vector<std::string> sections = splitSections(formatCode);
  auto [pick, absolute] = chooseSection(sections, x);
  if (pick == std::string_view::npos) return general;
  Parsed p = parseSection(sections[pick]);
  if (p.date) {
    std::string d = serialToDateText(x, date1904);
    return d.empty() ? general : d;
  }
  if (p.time) {
    if (x < 0) return general;
    // Takes the day's fraction in whole seconds. The final % 86400 turns a rounding up to midnight
    // into 00:00:00. 0.75 gives 64800 seconds, "18:00:00". Elapsed-hour and AM/PM formats come out
    // the same way.
    auto secs = static_cast<long long>(std::llround(std::fmod(x, 1.0) * 86400.0)) % 86400;
    return fmt::format("{:02}:{:02}:{:02}", secs / 3600, secs / 60 % 60, secs % 60);
  }
  if (p.unsupported || p.general || p.text) return general;
  bool hasDigit = false;
  for (const Token& t : p.tokens) hasDigit = hasDigit || t.kind == Token::Digit;
  if (!hasDigit) {
    // A format of literals only shows its text.
    std::string out;
    for (const Token& t : p.tokens) out += t.text;
    return out;
  }
  std::string body = formatDigits(absolute ? std::fabs(x) : x, p);
  bool showMinus = x < 0 && !absolute;
  // A negative value that rounds to zero shows no minus: -0.001 under "0.00" gives "0.00".
  if (showMinus && body.find_first_of("123456789") == std::string::npos) showMinus = false;
  return showMinus ? "-" + body : body;
}

}  // namespace tovana::xlsx
