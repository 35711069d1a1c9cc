#include "platform/linux/system_clock.h"

#include <glib.h>

namespace tovana::platform {

int64_t SystemClock::unix_seconds() const {
  gint64 us = g_get_real_time();
  // Whole seconds, rounded down also before 1970.
  return us >= 0 ? us / G_USEC_PER_SEC : -((-us + G_USEC_PER_SEC - 1) / G_USEC_PER_SEC);
}

}  // namespace tovana::platform
