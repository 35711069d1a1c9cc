#include "common/files.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tovana {

const Sentinel errNotReplaced{"the file was not replaced"};

static Error sysError(std::string_view op, const std::string& path) {
  return errorf("{} {}: {}", op, path, strerror(errno));
}

std::string joinPath(std::string_view dir, std::string_view name) {
  if (dir.empty()) return std::string(name);
  std::string out(dir);
  if (out.back() != '/') out.push_back('/');
  out.append(name);
  return out;
}

bool fileExists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

std::string parentDir(std::string_view path) {
  auto pos = path.find_last_of('/');
  if (pos == std::string_view::npos) return ".";
  if (pos == 0) return "/";
  return std::string(path.substr(0, pos));
}

bool pathExists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

bool isRegularFile(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

Status fsyncPath(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return sysError("open", path);
  int r = fsync(fd);
  int e = errno;
  close(fd);
  if (r != 0) {
    errno = e;
    return sysError("fsync", path);
  }
  return {};
}

Status fsyncParentDir(const std::string& path) { return fsyncPath(parentDir(path)); }

Status renameDurable(const std::string& from, const std::string& to) {
  if (rename(from.c_str(), to.c_str()) != 0) return sysError("rename", from);
  return fsyncParentDir(to);
}

Status makeDirs(const std::string& path, unsigned mode) {
  if (path.empty()) return Error("empty directory path");
  std::string cur;
  size_t i = 0;
  while (i <= path.size()) {
    size_t next = path.find('/', i);
    if (next == std::string::npos) next = path.size();
    cur = path.substr(0, next);
    if (!cur.empty()) {
      if (mkdir(cur.c_str(), mode) != 0 && errno != EEXIST) return sysError("mkdir", cur);
    }
    i = next + 1;
  }
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return sysError("stat", path);
  if (!S_ISDIR(st.st_mode)) return errorf("mkdir {}: not a directory", path);
  return {};
}

Status writeFileAtomic(const std::string& path, std::string_view data, unsigned mode) {
  std::string tmp = path + ".tmp";
  // The temporary file is always a new one: whatever stands at its name (a left-over, a link to
  // another file, a pipe, a device) is unlinked, never opened, and the create is exclusive, so a
  // name put back in between makes the write fail instead of truncating or waiting on it.
  // Up to the rename, `path` is untouched.
  auto untouched = [&](std::string_view op) { return Error::withSentinel(errNotReplaced, sysError(op, tmp).text()); };
  if (unlink(tmp.c_str()) != 0 && errno != ENOENT) return untouched("remove");
  int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, mode);
  if (fd < 0) return untouched("create");
  auto fail = [&](std::string_view op) {
    Error e = untouched(op);
    close(fd);
    unlink(tmp.c_str());
    return e;
  };
  if (fchmod(fd, mode) != 0) return fail("chmod");
  size_t off = 0;
  while (off < data.size()) {
    ssize_t w = write(fd, data.data() + off, data.size() - off);
    if (w < 0) {
      if (errno == EINTR) continue;
      return fail("write");
    }
    off += static_cast<size_t>(w);
  }
  if (fsync(fd) != 0) return fail("fsync");
  if (close(fd) != 0) {
    Error e = untouched("close");
    unlink(tmp.c_str());
    return e;
  }
  if (rename(tmp.c_str(), path.c_str()) != 0) {
    Error e = sysError("rename", tmp);
    unlink(tmp.c_str());
    return e;
  }
  return fsyncParentDir(path);
}

template <typename Buf>
static Result<Buf> readInto(const std::string& path, size_t maxBytes) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return sysError("open", path);
  Buf out;
  char chunk[65536];
  for (;;) {
    ssize_t r = read(fd, chunk, sizeof chunk);
    if (r < 0) {
      if (errno == EINTR) continue;
      Error e = sysError("read", path);
      close(fd);
      zeroBytes(chunk, sizeof chunk);
      return e;
    }
    if (r == 0) break;
    if (out.size() + static_cast<size_t>(r) > maxBytes) {
      close(fd);
      zeroBytes(chunk, sizeof chunk);
      return errorf("read {}: file is larger than {} bytes", path, maxBytes);
    }
    out.append(std::string_view(chunk, static_cast<size_t>(r)));
  }
  close(fd);
  zeroBytes(chunk, sizeof chunk);
  return out;
}

Result<std::string> readFile(const std::string& path, size_t maxBytes) {
  return readInto<std::string>(path, maxBytes);
}
Result<SecureBytes> readFileSecure(const std::string& path, size_t maxBytes) {
  return readInto<SecureBytes>(path, maxBytes);
}

Status removeFile(const std::string& path) {
  if (unlink(path.c_str()) != 0 && errno != ENOENT) return sysError("remove", path);
  return {};
}

}  // namespace tovana
