/*
 * Turns off core dumps and drops debugging variables from the environment. It also restarts the
 * program by executing the path resolved once at construction, passing the arguments the program
 * started with.
 */
#include "platform/linux/posix_process.h"

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

extern char** environ;

namespace tovana::platform {

void harden_process() {
  const rlimit none{0, 0};
  // Either call failing ends the process at once with code 101.
  if (::setrlimit(RLIMIT_CORE, &none) != 0 || ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) {
    std::fprintf(stderr, "error while running Tovana Desktop: core dumps could not be turned off\n");
    std::_Exit(101);
  }
  // Names are gathered first and unset afterwards, because unsetenv changes environ while the loop
  // walks it.
  std::vector<std::string> names;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view entry(*e);
    const std::string_view name = entry.substr(0, entry.find('='));
    if (name.starts_with("WEBKIT_INSPECTOR_") || name == "GTK_DEBUG") names.emplace_back(name);
  }
  for (const auto& name : names) ::unsetenv(name.c_str());
}

PosixProcess::PosixProcess(int argc, char** argv) : args_(argv, argv + argc) {
  char buf[4096];
  // readlink does not terminate the text, so only n bytes are taken; on failure the link's own
  // path is used.
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  path_ = n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string("/proc/self/exe");
}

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
  ::execv(path_.c_str(), argv.data());
  // Only reached when execv fails, with errno still set.
  return Error(std::string("Tovana could not restart: ") + std::strerror(errno));
}

}  // namespace tovana::platform

