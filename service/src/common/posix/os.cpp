// The POSIX form of the operating-system calls (Linux).
#include "common/os.h"

#include <errno.h>
#include <fcntl.h>
#include <malloc.h>
#include <signal.h>
#include <string.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <thread>

namespace tovana::os {

const char* const kPlatformName = "linux";

bool isSeparator(char c) { return c == '/'; }

// Builds "op path: system text" from errno, so it must run before any other call can change errno.
static Error sysError(std::string_view op, const std::string& path) {
  return errorf("{} {}: {}", op, path, strerror(errno));
}

Result<size_t> File::read(uint8_t* out, size_t n) {
  for (;;) {
    // A read interrupted by a signal is retried; any other failure returns the system's text.
    ssize_t r = ::read(static_cast<int>(native_), out, n);
    if (r >= 0) return static_cast<size_t>(r);
    if (errno != EINTR) return Error(strerror(errno));
  }
}

Status File::writeAll(const void* data, size_t n) {
  const char* p = static_cast<const char*>(data);
  size_t off = 0;
  while (off < n) {
    ssize_t w = ::write(static_cast<int>(native_), p + off, n - off);
    if (w < 0 && errno == EINTR) continue;
    // A write of zero bytes counts as a failure, because retrying it could loop forever.
    if (w <= 0) return Error(w < 0 ? strerror(errno) : "nothing written");
    off += static_cast<size_t>(w);
  }
  return {};
}

Status File::writeAt(const void* data, size_t n, uint64_t offset) {
  const char* p = static_cast<const char*>(data);
  size_t off = 0;
  while (off < n) {
    // Each retry writes at offset plus what is already written, so a short write resumes where it
    // stopped; the file position is not moved.
    ssize_t w = ::pwrite(static_cast<int>(native_), p + off, n - off, static_cast<off_t>(offset + off));
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return Error(w < 0 ? strerror(errno) : "nothing written");
    off += static_cast<size_t>(w);
  }
  return {};
}

Status File::flush() {
  if (::fsync(static_cast<int>(native_)) != 0) return Error(strerror(errno));
  return {};
}

Status File::close() {
  // The handle is marked -1 before the result is checked, so a second close does nothing and a
  // failed close is never retried.
  if (native_ < 0) return {};
  int r = ::close(static_cast<int>(native_));
  native_ = -1;
  if (r != 0) return Error(strerror(errno));
  return {};
}

Result<File> createNew(const std::string& path, unsigned mode) {
  // O_CREAT with O_EXCL fails on any existing entry, and in that mode a link at the name is never
  // followed.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, mode);
  if (fd < 0) return sysError("create", path);
  File f(fd);
  // The mode asked for at the create is narrowed by the umask, never widened: set it outright.
  if (fchmod(fd, mode) != 0) {
    Error e = sysError("chmod", path);
    (void)f.close();
    (void)unlink(path.c_str());
    return e;
  }
  return f;
}

Result<File> openForRead(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return sysError("open", path);
  return File(fd);
}

Result<File> openRegularForRead(const std::string& path, uint64_t* size) {
  // O_NONBLOCK keeps a FIFO from blocking the open and O_NOCTTY keeps a terminal from being
  // adopted; the type check below refuses both.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return sysError("open", path);
  File f(fd);
  struct stat st;
  if (fstat(fd, &st) != 0) return sysError("stat", path);
  if (!S_ISREG(st.st_mode)) return errorf("open {}: not a regular file", path);
  if (size != nullptr) *size = static_cast<uint64_t>(st.st_size);
  return f;
}

Result<File> openForOverwrite(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return sysError("open", path);
  return File(fd);
}

static EntryKind kindOf(const struct stat& st) {
  if (S_ISREG(st.st_mode)) return EntryKind::regular;
  if (S_ISDIR(st.st_mode)) return EntryKind::directory;
  if (S_ISLNK(st.st_mode)) return EntryKind::link;
  return EntryKind::other;
}

EntryKind entryKind(const std::string& path) {
  struct stat st;
  // lstat reports a link itself; any failure, not only a missing entry, reads as missing.
  return lstat(path.c_str(), &st) == 0 ? kindOf(st) : EntryKind::missing;
}

EntryKind targetKind(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? kindOf(st) : EntryKind::missing;
}

std::optional<uint64_t> entrySize(const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return std::nullopt;
  return static_cast<uint64_t>(st.st_size);
}

Status replaceFile(const std::string& from, const std::string& to) {
  // rename replaces the target in one step; it is not durable until the directory is flushed.
  if (::rename(from.c_str(), to.c_str()) != 0) return sysError("rename", from);
  return {};
}

Status flushPath(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return sysError("open", path);
  int r = fsync(fd);
  // errno is saved before close, which may change it, and restored so that sysError reports the
  // fsync failure.
  int e = errno;
  ::close(fd);
  if (r != 0) {
    errno = e;
    return sysError("fsync", path);
  }
  return {};
}

Status flushDirectory(const std::string& dir) { return flushPath(dir); }

Status removeFile(const std::string& path) {
  if (unlink(path.c_str()) != 0 && errno != ENOENT) return sysError("remove", path);
  return {};
}

Status makeDirectory(const std::string& path, unsigned mode, bool* created) {
  // created is false both when the entry already existed (success) and when mkdir failed.
  const bool made = mkdir(path.c_str(), mode) == 0;
  if (created != nullptr) *created = made;
  if (!made && errno != EEXIST) return sysError("mkdir", path);
  return {};
}

Status flushNewEntry(const std::string& parent) { return flushPath(parent); }

Status restrictToOwner(const std::string& path) {
  if (chmod(path.c_str(), 0600) != 0) return sysError("chmod", path);
  return {};
}

Status randomBytes(uint8_t* buf, size_t n) {
  size_t got = 0;
  while (got < n) {
    // getrandom may return fewer bytes than asked for, so the loop keeps filling from where it
    // stopped.
    ssize_t r = getrandom(buf + got, n - got, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      return errorf("read random bytes: {}", strerror(errno));
    }
    got += static_cast<size_t>(r);
  }
  return {};
}

void hardenProcess() {
  // No core dump may carry decrypted data to disk, and no other process of the user may attach.
  (void)prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
  const struct rlimit noCore{0, 0};
  (void)setrlimit(RLIMIT_CORE, &noCore);
  // A closed pipe on standard output or error must not end the service.
  std::signal(SIGPIPE, SIG_IGN);
}

void wipeFreedMemory() {
  // The allocator fills a freed block with this byte and a fresh one with its complement.
  (void)mallopt(M_PERTURB, 0x5a);
}

size_t allocatedSize(void* p) { return malloc_usable_size(p); }

void releaseFreedMemory() { malloc_trim(0); }

namespace {

class FlockLock : public DirectoryLock {
 public:
  explicit FlockLock(int fd) : fd_(fd) {}
  ~FlockLock() override { ::close(fd_); }

 private:
  int fd_;
};

}  // namespace

Result<std::unique_ptr<DirectoryLock>> tryLockDirectory(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errorf("open desktop data directory: {}", strerror(errno));
  // LOCK_NB makes a lock held by another process fail with EWOULDBLOCK instead of waiting; that
  // case returns a null pointer and any other failure an error.
  while (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    Error e = errorf("lock desktop data directory: {}", strerror(errno));
    bool busy = errno == EWOULDBLOCK;
    ::close(fd);
    if (busy) return std::unique_ptr<DirectoryLock>();
    return e;
  }
  return std::unique_ptr<DirectoryLock>(new FlockLock(fd));
}

namespace {

// The signal handler only writes to a pipe; a thread of its own reads it and calls back.
int gStopPipe[2] = {-1, -1};

void onSignal(int) {
  const char c = 's';
  // The handler only writes one byte; errno is saved and restored so that the interrupted code
  // sees its own value.
  int saved = errno;
  (void)!::write(gStopPipe[1], &c, 1);
  errno = saved;
}

class SignalStops : public StopRequests {
 public:
  explicit SignalStops(std::function<void()> onStop) {
    // The thread blocks on the pipe's read end: 's' from the handler calls onStop, while 'q' from
    // the destructor, a read error or end of file ends it without calling.
    thread_ = std::thread([onStop = std::move(onStop)] {
      char c = 0;
      for (;;) {
        ssize_t r = ::read(gStopPipe[0], &c, 1);
        if (r < 0 && errno == EINTR) continue;
        break;
      }
      if (c == 's') onStop();
    });
  }
  ~SignalStops() override {
    // Default handlers are restored before the pipe closes, so no later signal writes to a closed
    // or reused descriptor.
    struct sigaction dfl{};
    dfl.sa_handler = SIG_DFL;
    sigaction(SIGINT, &dfl, nullptr);
    sigaction(SIGTERM, &dfl, nullptr);
    // Wakes the thread so join returns even when no stop came; if a stop came first, the thread
    // has already ended and this byte stays unread.
    const char c = 'q';
    (void)!::write(gStopPipe[1], &c, 1);
    thread_.join();
    ::close(gStopPipe[0]);
    ::close(gStopPipe[1]);
    // Resetting to -1 lets onStopRequest subscribe again.
    gStopPipe[0] = gStopPipe[1] = -1;
  }

 private:
  std::thread thread_;
};

}  // namespace

Result<std::unique_ptr<StopRequests>> onStopRequest(std::function<void()> onStop) {
  // Only one subscription at a time, because the pipe is global and shared with the signal
  // handler.
  if (gStopPipe[0] >= 0) return Error("stop requests are already subscribed");
  if (pipe2(gStopPipe, O_CLOEXEC) != 0) return errorf("pipe: {}", strerror(errno));
  struct sigaction sa{};
  sa.sa_handler = onSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  // The handlers are installed before the thread starts; a signal that arrives in between waits in
  // the pipe until the thread reads it.
  return std::unique_ptr<StopRequests>(new SignalStops(std::move(onStop)));
}

Result<std::string> userConfigDir() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  if (xdg != nullptr && *xdg != '\0') {
    // A relative $XDG_CONFIG_HOME is an error rather than a fallback to $HOME, while an empty one
    // counts as unset.
    if (xdg[0] != '/') return Error("path in $XDG_CONFIG_HOME is relative");
    return std::string(xdg);
  }
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') return Error("neither $XDG_CONFIG_HOME nor $HOME are defined");
  return std::string(home) + "/.config";
}

std::optional<std::string> environmentValue(const char* name) {
  const char* v = std::getenv(name);
  // A variable set to an empty value gives an empty string, not nullopt.
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

long localTime(time_t secs, struct tm* out) {
  localtime_r(&secs, out);
  // tm_gmtoff is the offset east of UTC in seconds; for example, 3600 for UTC+1.
  return out->tm_gmtoff;
}

const void* findBytes(const void* haystack, size_t n, const void* needle, size_t m) {
  return memmem(haystack, n, needle, m);
}

void writeStdout(const std::string& text) {
  ssize_t written = ::write(STDOUT_FILENO, text.data(), text.size());
  (void)written;
}

}  // namespace tovana::os
