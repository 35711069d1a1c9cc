/*
 * File helpers: path joining and splitting, directory creation that makes each new directory
 * durable in its parent, atomic replacement of a file through "<path>.tmp", and reads bounded by a
 * size limit. Every filesystem call goes through os::, and makeDirs reports each directory whose
 * new entry it flushed to an observer that tests can set.
 */
#include "common/files.h"

#include <mutex>
#include <optional>

#include "common/os.h"

namespace tovana {

const Sentinel errNotReplaced{"the file was not replaced"};

std::string joinPath(std::string_view dir, std::string_view name) {
  // An empty dir gives the name alone; a separator is added only when dir does not already end in
  // one: "a/" and "b" give "a/b".
  if (dir.empty()) return std::string(name);
  std::string out(dir);
  if (!os::isSeparator(out.back())) out.push_back('/');
  out.append(name);
  return out;
}

bool fileExists(const std::string& path) {
  os::EntryKind k = os::targetKind(path);
  return k != os::EntryKind::missing && k != os::EntryKind::directory;
}

// Examples: "a/b/c" gives "a/b", "file" gives ".", and "/x" gives "/" (the pos == 0 case).
std::string parentDir(std::string_view path) {
  size_t pos = std::string_view::npos;
  for (size_t i = path.size(); i-- > 0;) {
    if (os::isSeparator(path[i])) {
      pos = i;
      break;
    }
  }
  if (pos == std::string_view::npos) return ".";
  if (pos == 0) return std::string(path.substr(0, 1));
  // The root of a Windows drive keeps its separator ("C:/").
  if (os::isSeparator('\\') && pos == 2 && path[1] == ':') return std::string(path.substr(0, 3));
  return std::string(path.substr(0, pos));
}

bool pathExists(const std::string& path) { return os::entryKind(path) != os::EntryKind::missing; }

bool isRegularFile(const std::string& path) { return os::targetKind(path) == os::EntryKind::regular; }

Status fsyncPath(const std::string& path) { return os::flushPath(path); }

Status fsyncParentDir(const std::string& path) { return os::flushDirectory(parentDir(path)); }

Status renameDurable(const std::string& from, const std::string& to) {
  TOVANA_TRY(os::replaceFile(from, to));
  return fsyncParentDir(to);
}

namespace {
std::mutex gNewEntriesMu;
std::function<void(const std::string&)> gNewEntriesObserver;
}  // namespace

void observeNewEntriesForTesting(std::function<void(const std::string& parent)> observer) {
  std::lock_guard<std::mutex> lock(gNewEntriesMu);
  gNewEntriesObserver = std::move(observer);
}

Status makeDirs(const std::string& path, unsigned mode) {
  if (path.empty()) return Error("empty directory path");
  // Visits each prefix that ends before a separator, then the full path: "a/b/c" tries "a", "a/b"
  // and "a/b/c". Starting at 1 skips the empty prefix of an absolute path.
  for (size_t i = 1; i <= path.size(); i++) {
    if (i < path.size() && !os::isSeparator(path[i])) continue;
    const std::string dir = path.substr(0, i);
    bool created = false;
    TOVANA_TRY(os::makeDirectory(dir, mode, &created));
    // Only directories created here are flushed into their parent and reported; existing ones are
    // skipped.
    if (!created) continue;
    const std::string parent = parentDir(dir);
    TOVANA_TRY(os::flushNewEntry(parent));
    std::lock_guard<std::mutex> lock(gNewEntriesMu);
    // The observer runs under gNewEntriesMu, so it must not call observeNewEntriesForTesting.
    if (gNewEntriesObserver) gNewEntriesObserver(parent);
  }
  // Catches a path that already existed but is not a directory.
  if (os::targetKind(path) != os::EntryKind::directory) {
    if (os::targetKind(path) == os::EntryKind::missing) return errorf("stat {}: No such file or directory", path);
    return errorf("mkdir {}: not a directory", path);
  }
  return {};
}

Status writeFileAtomic(const std::string& path, std::string_view data, unsigned mode) {
  return writeFileAtomicStreamed(path, mode, [&](const WriteFn& write) { return write(data.data(), data.size()); });
}

Status writeFileAtomicStreamed(const std::string& path, unsigned mode, const std::function<Status(const WriteFn&)>& produce) {
  std::string tmp = path + ".tmp";
  // The temporary file is always a new one: whatever stands at its name (a left-over, a link to
  // another file, a pipe, a device) is removed, never opened, and the create is exclusive, so a
  // name put back in between makes the write fail instead of truncating or waiting on it.
  // Up to the rename, `path` is untouched.
  auto untouched = [&](const Error& e) { return Error::withSentinel(errNotReplaced, e.text()); };
  if (auto r = os::removeFile(tmp); !r.ok()) return untouched(r.error());
  auto created = os::createNew(tmp, mode);
  if (!created.ok()) return untouched(created.error());
  os::File f = std::move(*created);
  auto fail = [&](std::string_view op, const Error& e) {
    (void)f.close();
    (void)os::removeFile(tmp);
    return untouched(errorf("{} {}: {}", op, tmp, e.text()));
  };
  // Tells a failed write apart from produce's own failure: if a write failed, the error names the
  // temporary file and carries errNotReplaced; otherwise produce's error is returned as is.
  std::optional<Error> writeFailed;
  const WriteFn write = [&](const void* data, size_t n) -> Status {
    auto w = f.writeAll(data, n);
    if (!w.ok()) writeFailed = w.error();
    return w;
  };
  if (auto p = produce(write); !p.ok()) {
    if (writeFailed) return fail("write", *writeFailed);
    (void)f.close();
    (void)os::removeFile(tmp);
    return p.error();
  }
  // The data reaches the disk before the name can point at it.
  if (auto s = f.flush(); !s.ok()) return fail("fsync", s.error());
  if (auto c = f.close(); !c.ok()) {
    (void)os::removeFile(tmp);
    return untouched(errorf("close {}: {}", tmp, c.error().text()));
  }
  // From here on errors carry no errNotReplaced, since the replace itself may have happened.
  if (auto r = os::replaceFile(tmp, path); !r.ok()) {
    (void)os::removeFile(tmp);
    return r.error();
  }
  // The directory fsync makes the rename durable; a failure here comes after `path` already holds
  // the new content.
  return fsyncParentDir(path);
}

// The 64 KiB stack chunk is zeroed on every exit, so bytes read for readFileSecure do not linger
// in it.
template <typename Buf>
static Result<Buf> readInto(const std::string& path, size_t maxBytes) {
  TOVANA_ASSIGN(os::File f, os::openForRead(path));
  Buf out;
  uint8_t chunk[65536];
  for (;;) {
    auto r = f.read(chunk, sizeof chunk);
    if (!r.ok()) {
      zeroBytes(chunk, sizeof chunk);
      return errorf("read {}: {}", path, r.error().text());
    }
    if (*r == 0) break;
    // The limit is checked before appending: with maxBytes 100, reads of 80 then 30 bytes fail at
    // 110, while a file of exactly 100 bytes is accepted.
    if (out.size() + *r > maxBytes) {
      zeroBytes(chunk, sizeof chunk);
      return errorf("read {}: file is larger than {} bytes", path, maxBytes);
    }
    out.append(std::string_view(reinterpret_cast<const char*>(chunk), *r));
  }
  zeroBytes(chunk, sizeof chunk);
  return out;
}

Result<std::string> readFile(const std::string& path, size_t maxBytes) {
  return readInto<std::string>(path, maxBytes);
}
Result<SecureBytes> readFileSecure(const std::string& path, size_t maxBytes) {
  return readInto<SecureBytes>(path, maxBytes);
}

Status removeFile(const std::string& path) { return os::removeFile(path); }

}  // namespace tovana
