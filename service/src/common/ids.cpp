#include "common/ids.h"

#include <errno.h>
#include <string.h>
#include <sys/random.h>

#include "common/secure_bytes.h"

namespace tovana {

Status randomBytes(uint8_t* buf, size_t n) {
  size_t got = 0;
  while (got < n) {
    ssize_t r = getrandom(buf + got, n - got, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      return errorf("read random bytes: {}", strerror(errno));
    }
    got += static_cast<size_t>(r);
  }
  return {};
}

Result<std::string> newID() {
  uint8_t b[16];
  TOVANA_TRY(randomBytes(b, sizeof b));
  b[6] = (b[6] & 0x0F) | 0x40;
  b[8] = (b[8] & 0x3F) | 0x80;
  std::string h = hexEncode(b, sizeof b);
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) + "-" + h.substr(20);
}

}  // namespace tovana
