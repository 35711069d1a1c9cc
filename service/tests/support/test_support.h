// Shared test helpers: private temporary directories, small file utilities, running commands.
#pragma once

#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

namespace tovana::testing {

// How long a helper waits, by default, for something that is bound to happen: far beyond what it
// takes on a loaded 2-core machine under the sanitizers, so only a real fault runs into it.
inline constexpr std::chrono::seconds kEventWait{120};

// A fresh directory (mode 0700) under the system temporary directory, removed with its contents
// when the object goes away.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// A UTF-8 path for the C++ library, and a file name back as UTF-8 (Windows' narrow strings are
// in a code page).
std::filesystem::path fsPath(const std::string& utf8);
std::string utf8Name(const std::filesystem::path& p);

std::string readAll(const std::string& path);
void writeAll(const std::string& path, const std::string& data);
// Runs a shell command, returns its exit status; stdout is captured into *out when given.
int runCommand(const std::string& cmd, std::string* out = nullptr);
// Who may use the file or folder at `path`: its mode in octal ("0600") on POSIX; on Windows
// "owner only" when its protected access list grants the current user alone, else what it grants.
std::string privacyOf(const std::string& path);
// Whether privacyOf can tell: not under Wine, which keeps no access list of its own for a file and
// reports one made from the Unix mode bits, whatever was given at the creation.
bool privacyReadable();
#ifdef _WIN32
inline constexpr const char* kPrivateFile = "owner only";
inline constexpr const char* kPrivateDir = "owner only";
#else
inline constexpr const char* kPrivateFile = "0600";
inline constexpr const char* kPrivateDir = "0700";
#endif

// A second name for the file `target` (CreateHardLinkW on Windows), and a symbolic link to it (a
// reparse point on Windows); false when none was made.
bool makeHardLink(const std::string& target, const std::string& name);
bool makeSymlink(const std::string& target, const std::string& name);

// The folders whose new entries makeDirs made durable while the object lives, in that order.
class NewEntriesSeen {
 public:
  NewEntriesSeen();
  ~NewEntriesSeen();
  NewEntriesSeen(const NewEntriesSeen&) = delete;
  NewEntriesSeen& operator=(const NewEntriesSeen&) = delete;
  std::vector<std::string> parents() const;

 private:
  mutable std::mutex mu_;
  std::vector<std::string> parents_;
};

// The Debian python that has the test oracles (openpyxl, cryptography) installed.
std::string oraclePython();

}  // namespace tovana::testing
