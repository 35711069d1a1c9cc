/*
 * Draws 16 random bytes, forces the version nibble to 4 and the variant bits to binary 10, and
 * formats them as 8-4-4-4-12 lower-case hex.
 */
#include "common/ids.h"

#include "common/os.h"
#include "common/secure_bytes.h"

namespace tovana {

Status randomBytes(uint8_t* buf, size_t n) { return os::randomBytes(buf, n); }

Result<std::string> newID() {
  uint8_t b[16];
  TOVANA_TRY(randomBytes(b, sizeof b));
  b[6] = (b[6] & 0x0F) | 0x40;
  b[8] = (b[8] & 0x3F) | 0x80;
  std::string h = hexEncode(b, sizeof b);
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) + "-" + h.substr(20);
}

}  // namespace tovana
