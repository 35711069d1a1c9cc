/*
 * Appends the given bytes to a file with one write, creating it with owner-only permissions and
 * refusing a symbolic link as the file; any failure, including a partial write, comes back as an
 * error.
 */
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include "platform/append_file.h"

namespace tovana::platform {

Status append_line(const std::string& path, std::string_view line) {
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return errorf("open {}: {}", path, strerror(errno));
  const ssize_t put = ::write(fd, line.data(), line.size());
  // Saved before close, which may overwrite errno.
  const int err = errno;
  ::close(fd);
  if (put < 0) return errorf("append to {}: {}", path, strerror(err));
  if (static_cast<size_t>(put) != line.size()) return errorf("append to {}: short write", path);
  return {};
}

}  // namespace tovana::platform
