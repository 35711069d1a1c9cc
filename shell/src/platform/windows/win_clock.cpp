#include "platform/windows/win_clock.h"

#include <windows.h>

namespace tovana::platform {

int64_t unix_seconds_of_filetime(uint64_t ticks) {
  constexpr int64_t kTicksPerSecond = 10000000;
  constexpr int64_t kEpochTicks = 116444736000000000;  // 1601-01-01 to 1970-01-01
  const int64_t since = static_cast<int64_t>(ticks) - kEpochTicks;
  // Rounded towards minus infinity, as the Linux form's clock_gettime seconds are.
  return since >= 0 ? since / kTicksPerSecond : -((-since + kTicksPerSecond - 1) / kTicksPerSecond);
}

int64_t WinClock::unix_seconds() const {
  FILETIME ft;
  GetSystemTimePreciseAsFileTime(&ft);
  return unix_seconds_of_filetime((static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime);
}

}  // namespace tovana::platform
