// Timestamp and date text. Instants are UTC RFC 3339 with up to nine fraction digits, trailing
// zeros dropped and "Z" (2026-08-15T02:17:41.5Z); dates are "YYYY-MM-DD" in the proleptic calendar.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tovana {

using Instant = std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds>;
using ClockFn = std::function<Instant()>;

Instant systemNow();
std::string formatTimestamp(Instant t);
// Accepts the form formatTimestamp writes, and also any RFC 3339 offset; returns nullopt otherwise.
std::optional<Instant> parseTimestamp(std::string_view text);
// Local time with its numeric offset, for log lines ("2026-08-15T04:17:41.123+02:00").
std::string formatLocalTimestamp(Instant t);

struct CivilDate {
  int year = 0;
  unsigned month = 0;
  unsigned day = 0;
};
bool validDate(int year, unsigned month, unsigned day);
// Strict "YYYY-MM-DD" with a real calendar day.
std::optional<CivilDate> parseDate(std::string_view text);
std::string formatDate(const CivilDate& d);
// Days since 1970-01-01 and back.
long long daysFromCivil(const CivilDate& d);
CivilDate civilFromDays(long long days);
// The UTC calendar date of an instant.
CivilDate utcDate(Instant t);

}  // namespace tovana
