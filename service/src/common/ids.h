// Row identifiers: UUID version 4 in canonical lower-case text, from the operating system's
// random source. Also the raw random-bytes routine every secret of the service is drawn from.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "common/error.h"

namespace tovana {

Result<std::string> newID();
// Fills buf from the operating system's random source (getrandom); fails only when that fails.
Status randomBytes(uint8_t* buf, size_t n);

}  // namespace tovana
