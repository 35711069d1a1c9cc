// The wall clock, injectable so that time-stamped output can be tested.
//
// Windows form: GetSystemTimePreciseAsFileTime, converted from 100 ns units since 1601.
#pragma once

#include <cstdint>

namespace tovana::platform {

class Clock {
 public:
  virtual ~Clock() = default;
  // Whole seconds since 1970-01-01 00:00:00 UTC; negative when the system clock is earlier.
  virtual int64_t unix_seconds() const = 0;
};

}  // namespace tovana::platform
