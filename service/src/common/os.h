// The few operating-system calls the service makes directly: files that must be durable and
// owner-only, entries that must not be links or special files, the random source, the process's
// hardening and the allocator, the data directory's lock and the stop requests. Paths are UTF-8;
// the POSIX form (posix/os.cpp) passes them on as they are, the Windows form (windows/os.cpp)
// converts them to UTF-16 for the wide-character calls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "common/error.h"

namespace tovana::os {

// "linux" or "windows": what telemetry and the cloud check report.
extern const char* const kPlatformName;

bool isSeparator(char c);

// An open file: a descriptor, or a Windows handle. Closed when it goes.
class File {
 public:
  File() = default;
  explicit File(intptr_t native) : native_(native) {}
  File(File&& o) noexcept : native_(o.native_) { o.native_ = -1; }
  File& operator=(File&& o) noexcept {
    if (this != &o) {
      (void)close();
      native_ = o.native_;
      o.native_ = -1;
    }
    return *this;
  }
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File() { (void)close(); }

  // Failures carry the system's text alone; callers say what and where.
  // Bytes read into `out`, 0 at the end of the file.
  Result<size_t> read(uint8_t* out, size_t n);
  Status writeAll(const void* data, size_t n);
  Status writeAt(const void* data, size_t n, uint64_t offset);
  // Makes what was written durable (fsync, FlushFileBuffers).
  Status flush();
  Status close();

 private:
  intptr_t native_ = -1;
};

// Creates `path` for writing, readable and writable by its owner only. Whatever stands at the
// name (a file, a link, a pipe) makes it fail: nothing existing is ever opened or followed.
// `mode` is the POSIX mode; on Windows every file is its owner's alone.
Result<File> createNew(const std::string& path, unsigned mode = 0600);
// Opens an existing file for reading (links followed).
Result<File> openForRead(const std::string& path);
// Opens an existing regular file for reading without ever waiting on it; a pipe, a device, a
// directory or any other non-disk file is refused. `size` receives its size when it was opened.
Result<File> openRegularForRead(const std::string& path, uint64_t* size);
// Opens an existing regular file for overwriting in place; a link is refused, never followed.
Result<File> openForOverwrite(const std::string& path);

enum class EntryKind { missing, regular, directory, link, other };
// What stands at `path`, links not followed (a Windows reparse point counts as a link).
EntryKind entryKind(const std::string& path);
// What `path` leads to, links followed.
EntryKind targetKind(const std::string& path);
// The size of the entry at `path` (links not followed), or nullopt when there is none.
std::optional<uint64_t> entrySize(const std::string& path);

// Renames `from` to `to`, replacing a file there; on Windows the move is written through before
// it returns.
Status replaceFile(const std::string& from, const std::string& to);
// Makes the entries of directory `dir` durable (a no-op where replaceFile writes through).
Status flushDirectory(const std::string& dir);
// Flushes a file or directory by name.
Status flushPath(const std::string& path);
// Removes a file; a missing one is success.
Status removeFile(const std::string& path);
// Creates one directory (`mode` as for createNew); an existing entry is success. `created`, when
// given, tells whether this call made it.
Status makeDirectory(const std::string& path, unsigned mode = 0700, bool* created = nullptr);
// Makes the entry of a directory just made in `parent` durable: an fsync of `parent`; on Windows
// a flush of `parent`'s handle where the folder grants one.
Status flushNewEntry(const std::string& parent);
// Makes an existing file readable and writable by its owner only.
Status restrictToOwner(const std::string& path);

Status randomBytes(uint8_t* buf, size_t n);

// Keeps the process's memory out of crash dumps and core files, and (where the system allows)
// away from other processes of the same user.
void hardenProcess();
// Has the allocator overwrite every block freed from now on.
void wipeFreedMemory();
// The usable size of a block from malloc.
size_t allocatedSize(void* p);
// Hands freed heap memory back to the system.
void releaseFreedMemory();

// One process at a time per data directory. Released when it goes (and when the process ends).
class DirectoryLock {
 public:
  virtual ~DirectoryLock() = default;
};
// Takes the lock of `dir` without waiting: nullptr when another process holds it.
Result<std::unique_ptr<DirectoryLock>> tryLockDirectory(const std::string& dir);

// Calls `onStop` (on a thread of its own) once the user or the system asks the process to stop:
// SIGINT or SIGTERM; on Windows Ctrl+C, Ctrl+Break and the console's close, log-off and shut-down
// events. A close event ends the process once its handler returns, so that handler waits until
// the object goes (at the end of the orderly shutdown) or the system's own deadline.
class StopRequests {
 public:
  virtual ~StopRequests() = default;
};
Result<std::unique_ptr<StopRequests>> onStopRequest(std::function<void()> onStop);

// The user's roaming configuration folder: $XDG_CONFIG_HOME (else ~/.config), or on Windows the
// roaming application-data folder.
Result<std::string> userConfigDir();

// The value of an environment variable as UTF-8, or nullopt when it is not set (Windows keeps the
// environment in UTF-16; the C library's narrow copy is in the ANSI code page).
std::optional<std::string> environmentValue(const char* name);

// Breaks `secs` down in the local time zone into `out`; the zone's offset from UTC in seconds.
long localTime(time_t secs, struct tm* out);

// The first place of `needle` in `haystack`, or nullptr (the C library's memmem where it has one).
const void* findBytes(const void* haystack, size_t n, const void* needle, size_t m);

// Writes all of `text` to standard output, unbuffered.
void writeStdout(const std::string& text);

}  // namespace tovana::os
