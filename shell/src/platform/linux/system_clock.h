// The system's wall clock (GLib's real time).
#pragma once

#include "platform/clock.h"

namespace tovana::platform {

class SystemClock : public Clock {
 public:
  int64_t unix_seconds() const override;
};

}  // namespace tovana::platform
