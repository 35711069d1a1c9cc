/*
 * Converts between nanosecond instants, proleptic Gregorian dates and RFC 3339 text. Day
 * arithmetic from 1970-01-01 serves both directions. For formatting, split breaks an instant into
 * floored days, second of day and nanoseconds. parseTimestamp rebuilds seconds from the date, the
 * time and the offset. Local formatting takes its offset from os::localTime instead.
 */
#include "common/os.h"
#include "common/timefmt.h"

#include <fmt/format.h>
#include <time.h>

#include <cstdint>
#include <cstdlib>

namespace tovana {

Instant systemNow() {
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
}

// Counts in 400-year eras of 146097 days, with years starting in March so the leap day falls last.
// The 719468 shifts day zero from 0000-03-01 to 1970-01-01. Example: 1970-01-01 gives y 1969, era
// 4, yoe 369, doy 306 and doe 135080, and 4*146097 + 135080 - 719468 = 0.
long long daysFromCivil(const CivilDate& d) {
  // Howard Hinnant's days_from_civil.
  int y = d.year - (d.month <= 2 ? 1 : 0);
  // Floors the division so that negative years land in the era below rather than era 0.
  const long long era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned mp = d.month > 2 ? d.month - 3 : d.month + 9;
  const unsigned doy = (153 * mp + 2) / 5 + d.day - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<long long>(doe) - 719468;
}

CivilDate civilFromDays(long long z) {
  z += 719468;
  const long long era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const long long y = static_cast<long long>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  return CivilDate{static_cast<int>(y + (m <= 2 ? 1 : 0)), m, d};
}

bool validDate(int year, unsigned month, unsigned day) {
  // The month check must come first, because kDays is indexed by month - 1.
  if (month < 1 || month > 12 || day < 1) return false;
  static const unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  unsigned max = kDays[month - 1];
  // Under the Gregorian rule, 2000-02-29 passes and 1900-02-29 fails.
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  if (month == 2 && leap) max = 29;
  return day <= max;
}

static bool digits(std::string_view s, size_t pos, size_t n, int& out) {
  // At most four digits are read, so v cannot overflow. A sign or a space fails.
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = pos; i < pos + n; i++) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  out = v;
  return true;
}

std::optional<CivilDate> parseDate(std::string_view s) {
  int y, m, d;
  if (s.size() != 10 || s[4] != '-' || s[7] != '-') return std::nullopt;
  if (!digits(s, 0, 4, y) || !digits(s, 5, 2, m) || !digits(s, 8, 2, d)) return std::nullopt;
  if (!validDate(y, static_cast<unsigned>(m), static_cast<unsigned>(d))) return std::nullopt;
  return CivilDate{y, static_cast<unsigned>(m), static_cast<unsigned>(d)};
}

std::string formatDate(const CivilDate& d) { return fmt::format("{:04d}-{:02d}-{:02d}", d.year, d.month, d.day); }

static std::string fraction(long long nanos) {
  // A whole second gets no dot at all. Otherwise 500000000 becomes ".500000000" and then ".5".
  if (nanos == 0) return "";
  std::string f = fmt::format(".{:09d}", nanos);
  while (f.back() == '0') f.pop_back();
  return f;
}

static void split(Instant t, long long& days, long long& secOfDay, long long& nanos) {
  long long ns = t.time_since_epoch().count();
  long long secs = ns / 1000000000LL;
  nanos = ns % 1000000000LL;
  // Both divisions are floored so times before 1970 fall on the previous day. Example: -1 ns
  // becomes day -1, second 86399 and nanosecond 999999999, which is 1969-12-31T23:59:59.999999999.
  if (nanos < 0) {
    nanos += 1000000000LL;
    secs -= 1;
  }
  days = secs / 86400;
  secOfDay = secs % 86400;
  if (secOfDay < 0) {
    secOfDay += 86400;
    days -= 1;
  }
}

CivilDate utcDate(Instant t) {
  long long days, sod, ns;
  split(t, days, sod, ns);
  return civilFromDays(days);
}

std::string formatTimestamp(Instant t) {
  long long days, sod, ns;
  split(t, days, sod, ns);
  CivilDate d = civilFromDays(days);
  return fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}{}Z", d.year, d.month, d.day, sod / 3600,
                     (sod / 60) % 60, sod % 60, fraction(ns));
}

std::string formatLocalTimestamp(Instant t) {
  long long ns = t.time_since_epoch().count();
  time_t secs = static_cast<time_t>(ns / 1000000000LL);
  long long frac = ns % 1000000000LL;
  if (frac < 0) {
    frac += 1000000000LL;
    secs -= 1;
  }
  struct tm lt {};
  long off = os::localTime(secs, &lt);
  std::string zone;
  // A zero offset prints as Z. Otherwise, for example, -12600 seconds prints as -03:30.
  if (off == 0) {
    zone = "Z";
  } else {
    char sign = off < 0 ? '-' : '+';
    long a = std::labs(off);
    zone = fmt::format("{}{:02d}:{:02d}", sign, a / 3600, (a / 60) % 60);
  }
  return fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}{}{}", lt.tm_year + 1900, lt.tm_mon + 1, lt.tm_mday,
                     lt.tm_hour, lt.tm_min, lt.tm_sec, fraction(frac), zone);
}

std::optional<Instant> parseTimestamp(std::string_view s) {
  int y, mo, d, h, mi, se;
  // The 20 is the 19 fixed characters plus the shortest zone, Z.
  if (s.size() < 20 || s[4] != '-' || s[7] != '-' || (s[10] != 'T' && s[10] != 't') || s[13] != ':' || s[16] != ':')
    return std::nullopt;
  if (!digits(s, 0, 4, y) || !digits(s, 5, 2, mo) || !digits(s, 8, 2, d) || !digits(s, 11, 2, h) ||
      !digits(s, 14, 2, mi) || !digits(s, 17, 2, se))
    return std::nullopt;
  // Second 60 is refused, so leap seconds do not parse.
  if (!validDate(y, mo, d) || h > 23 || mi > 59 || se > 59) return std::nullopt;
  size_t pos = 19;
  long long nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    pos++;
    size_t start = pos;
    long long scale = 100000000LL;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // Digits past the ninth are consumed but dropped, which truncates rather than rounds. For
      // example, ".5" gives 500000000.
      if (pos - start < 9) {
        nanos += (s[pos] - '0') * scale;
        scale /= 10;
      }
      pos++;
    }
    if (pos == start) return std::nullopt;
  }
  long long offset = 0;
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    pos++;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int oh, om;
    // A numeric offset must be exactly sign, HH:MM and then the end of the string.
    if (pos + 6 != s.size() || s[pos + 3] != ':' || !digits(s, pos + 1, 2, oh) || !digits(s, pos + 4, 2, om))
      return std::nullopt;
    offset = (oh * 3600LL + om * 60LL) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return std::nullopt;
  }
  if (pos != s.size()) return std::nullopt;
  // The offset is subtracted to reach UTC, so 02:17:41+02:00 becomes 00:17:41.
  long long secs = daysFromCivil(CivilDate{y, static_cast<unsigned>(mo), static_cast<unsigned>(d)}) * 86400LL +
                   h * 3600LL + mi * 60LL + se - offset;
  // Instants hold nanoseconds in 64 bits (about 1678 to 2262); text outside that span is refused
  // rather than wrapped around.
  constexpr long long kMaxSecs = INT64_MAX / 1000000000LL - 1;
  if (secs > kMaxSecs || secs < -kMaxSecs) return std::nullopt;
  // Keeping kMaxSecs one below the limit leaves room for the nanoseconds. The largest sum is
  // 9223372035 * 1e9 + 999999999, which stays under INT64_MAX.
  return Instant(std::chrono::nanoseconds(secs * 1000000000LL + nanos));
}

}  // namespace tovana
