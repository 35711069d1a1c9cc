/*
 * Resolves the Linux data, log and executable folders. data_dir and log_dir first check the
 * identifier, then take the XDG variable or fall back under $HOME, then append the identifier;
 * log_dir also appends "logs". executable_dir follows the /proc/self/exe link.
 */
#include "platform/linux/xdg_folders.h"

#include <errno.h>
#include <limits.h>
#include <string.h>
#include <unistd.h>

#include <cstdlib>

#include "common/files.h"

namespace tovana::platform {

namespace {

// $<var> when it is an absolute path, else $HOME joined with `fallback`.
Result<std::string> base_dir(const char* var, const char* fallback) {
  const char* v = std::getenv(var);
  if (v != nullptr && v[0] == '/') return std::string(v);
  const char* home = std::getenv("HOME");
  if (home == nullptr || home[0] != '/') return errorf("neither ${} nor $HOME is an absolute path", var);
  return joinPath(home, fallback);
}

// The identifier is one path component; anything else would place the folders elsewhere.
bool valid_identifier(const std::string& id) {
  // An embedded NUL would cut the path short once it reaches a C file call.
  return !id.empty() && id != "." && id != ".." && id.find('/') == std::string::npos &&
         id.find('\0') == std::string::npos;
}

}  // namespace

Result<std::string> XdgFolders::data_dir() const {
  if (!valid_identifier(identifier_)) return Error("invalid application identifier");
  TOVANA_ASSIGN(std::string base, base_dir("XDG_DATA_HOME", ".local/share"));
  return joinPath(base, identifier_);
}

Result<std::string> XdgFolders::log_dir() const {
  if (!valid_identifier(identifier_)) return Error("invalid application identifier");
  TOVANA_ASSIGN(std::string base, base_dir("XDG_STATE_HOME", ".local/state"));
  return joinPath(joinPath(base, identifier_), "logs");
}

Result<std::string> XdgFolders::executable_dir() const {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf);
  // readlink returns at most sizeof buf bytes, so n equal to PATH_MAX may be a truncated target
  // and is refused.
  if (n < 0 || static_cast<size_t>(n) >= sizeof buf) return errorf("read /proc/self/exe: {}", strerror(errno));
  // readlink writes no terminator, so exactly n bytes are taken.
  return parentDir(std::string_view(buf, static_cast<size_t>(n)));
}

}  // namespace tovana::platform
