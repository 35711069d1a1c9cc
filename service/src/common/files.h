// File helpers for files that must never be seen half-written (temporary name, mode, write,
// fsync, rename, fsync of the directory), plus small reading and directory utilities.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/secure_bytes.h"

namespace tovana {

// Marks the failures of writeFileAtomic that came before its rename (the error keeps its own text).
extern const Sentinel errNotReplaced;

// Writes `data` to `path` atomically: "<path>.tmp" with `mode`, fsync, rename, fsync of the directory.
// On failure the temporary file is removed; up to the rename (errNotReplaced) `path` is untouched.
Status writeFileAtomic(const std::string& path, std::string_view data, unsigned mode = 0600);
// The same with the bytes written piece by piece: `write(piece)` hands each piece to the file, in
// order, and a failure of `produce` (returned unchanged) leaves `path` untouched too.
using WriteFn = std::function<Status(const void* data, size_t n)>;
Status writeFileAtomicStreamed(const std::string& path, unsigned mode, const std::function<Status(const WriteFn&)>& produce);
// Fsyncs a file or directory by path.
Status fsyncPath(const std::string& path);
// Fsyncs the directory that contains `path`.
Status fsyncParentDir(const std::string& path);
// Renames and then fsyncs the directory of the destination.
Status renameDurable(const std::string& from, const std::string& to);
// Creates a directory and its parents with `mode` for the ones it creates. Each folder it creates
// is made durable in its parent at once: the files later synced into it must not outlive it.
Status makeDirs(const std::string& path, unsigned mode = 0700);
// For tests: told of each folder whose new entry makeDirs made durable (an empty one: nobody).
void observeNewEntriesForTesting(std::function<void(const std::string& parent)> observer);
Result<std::string> readFile(const std::string& path, size_t maxBytes = SIZE_MAX);
Result<SecureBytes> readFileSecure(const std::string& path, size_t maxBytes = SIZE_MAX);
bool pathExists(const std::string& path);
bool isRegularFile(const std::string& path);
// An existing entry that is not a directory (links followed).
bool fileExists(const std::string& path);
std::string joinPath(std::string_view dir, std::string_view name);
std::string parentDir(std::string_view path);
// Removes a file; a missing file is success.
Status removeFile(const std::string& path);

}  // namespace tovana
