// The wall clock on Windows: GetSystemTimePreciseAsFileTime.
#pragma once

#include "platform/clock.h"

namespace tovana::platform {

class WinClock final : public Clock {
 public:
  int64_t unix_seconds() const override;
};

// Whole seconds since 1970 of a FILETIME count (100 ns units since 1601), rounded down.
int64_t unix_seconds_of_filetime(uint64_t ticks);

}  // namespace tovana::platform
