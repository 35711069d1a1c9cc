#include "platform/linux/posix_process.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tovana::platform {

Status PosixProcess::restart() {
  std::vector<char*> argv;
  for (auto& a : args_) argv.push_back(a.data());
  argv.push_back(nullptr);
  // Descriptors the libraries opened without close-on-exec (the display connection, pipes of
  // the web engine's processes) must not leak into the new program.
  for (int fd = 3; fd < 1024; ++fd) {
    int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
  }
  ::execv("/proc/self/exe", argv.data());
  return Error(std::string("Tovana could not restart: ") + std::strerror(errno));
}

}  // namespace tovana::platform

