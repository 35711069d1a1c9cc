#include "platform/append_file.h"

#include "platform/windows/wide_text.h"

namespace tovana::platform {

namespace {

// A byte far past any log's end that every writer locks around its write: appends of different
// handles then never land at one offset (Windows appends a FILE_APPEND_DATA write atomically,
// Wine does not), while readers, who never touch that byte, are not held up.
constexpr DWORD kLockLow = 0xFFFFFFFEu, kLockHigh = 0x7FFFFFFFu;

}  // namespace

Status append_line(const std::string& path, std::string_view line) {
  // Append-only access puts every write at the end; the sharing lets other processes read,
  // append and delete the file meanwhile.
  OwnedHandle f(CreateFileW(to_wide(path).c_str(), FILE_APPEND_DATA | SYNCHRONIZE,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!f.valid()) return win_error("open " + path);
  OVERLAPPED at{};
  at.Offset = kLockLow;
  at.OffsetHigh = kLockHigh;
  const bool locked = LockFileEx(f.get(), LOCKFILE_EXCLUSIVE_LOCK, 0, 1, 0, &at) != FALSE;
  DWORD put = 0;
  const BOOL wrote = WriteFile(f.get(), line.data(), static_cast<DWORD>(line.size()), &put, nullptr);
  const DWORD err = GetLastError();
  if (locked) UnlockFileEx(f.get(), 0, 1, 0, &at);
  if (!wrote) return win_error("append to " + path, err);
  if (put != line.size()) return errorf("append to {}: short write", path);
  return {};
}

}  // namespace tovana::platform
