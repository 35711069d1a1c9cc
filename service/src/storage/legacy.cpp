#include "storage/legacy.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include <fmt/format.h>

namespace tovana::storage {

Status secureRemove(const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return errorf("look up {}: {}", path, strerror(errno));
  }
  // O_NOFOLLOW: a symbolic link is only deleted, never used to overwrite another file.
  int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd >= 0) {
    static const std::vector<char> zeros(65536, 0);
    off_t done = 0;
    while (done < st.st_size) {
      const size_t n = static_cast<size_t>(std::min<off_t>(st.st_size - done, static_cast<off_t>(zeros.size())));
      ssize_t w = pwrite(fd, zeros.data(), n, done);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) break;
      done += w;
    }
    (void)fsync(fd);
    close(fd);
  }
  if (unlink(path.c_str()) != 0) return errorf("remove {}: {}", path, strerror(errno));
  return {};
}

}  // namespace tovana::storage
