/*
 * Implements the shared test helpers in two forms chosen at compile time, Windows and POSIX. The
 * shared helpers are temporary directories removed recursively on destruction, whole-file reads
 * and writes, hard and symbolic links, and a report of who may use a path. Paths travel as UTF-8
 * strings and go through fsPath, so Windows gets their wide form rather than a code-page reading.
 * runCommand is common to both and reads a command's output through the platform's popen pair.
 * NewEntriesSeen registers a callback with observeNewEntriesForTesting for its lifetime and
 * collects the reported parents under a mutex.
 */
#include "support/test_support.h"

#include <stdio.h>
#include <stdlib.h>
#ifdef _WIN32
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>
#else
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "common/files.h"

namespace tovana::testing {

// Building from a u8string makes the library read the bytes as UTF-8 instead of the narrow code
// page; on POSIX the bytes pass through unchanged.
std::filesystem::path fsPath(const std::string& utf8) {
  return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

// Only the last component is returned, so a full path gives just its file or folder name.
std::string utf8Name(const std::filesystem::path& p) {
  auto u8 = p.filename().u8string();
  return std::string(u8.begin(), u8.end());
}

#ifdef _WIN32

// The folder's name has non-ASCII letters, as a user's folder may: every test that touches files
// then passes such a path to the service's code.
TempDir::TempDir() {
  wchar_t base[MAX_PATH + 1];
  // n is the length without the terminating NUL, so std::wstring(base, n) takes exactly the path.
  DWORD n = GetTempPathW(MAX_PATH + 1, base);
  if (n == 0) throw std::runtime_error("GetTempPathW failed");
  // Up to 100 names are tried, each with the tick count plus the attempt number, so a name that
  // already exists is followed by a different one; after 100 failures the constructor throws.
  for (int attempt = 0; attempt < 100; attempt++) {
    std::wstring name = std::wstring(base, n) + L"tovana-test-\u00e5\u00df\u00e9-" +
                        std::to_wstring(GetCurrentProcessId()) + L"-" + std::to_wstring(GetTickCount64() + attempt);
    if (CreateDirectoryW(name.c_str(), nullptr)) {
      // Stored in generic form with forward slashes, as UTF-8, which matches the "/" that
      // TempDir::file joins with.
      auto u8 = std::filesystem::path(name).generic_u8string();
      path_.assign(u8.begin(), u8.end());
      return;
    }
  }
  throw std::runtime_error("CreateDirectoryW failed");
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(fsPath(path_), ec);
}

std::string readAll(const std::string& path) {
  std::ifstream in(fsPath(path), std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void writeAll(const std::string& path, const std::string& data) {
  std::ofstream out(fsPath(path), std::ios::binary | std::ios::trunc);
  out << data;
}

static FILE* openCommand(const std::string& cmd) { return _popen(cmd.c_str(), "rb"); }
static int closeCommand(FILE* p) { return _pclose(p); }

// Reads the DACL and gives "owner only" when it is protected and has exactly one allow entry for
// the current user's SID. Otherwise it gives the SDDL text of the DACL, "?" when that text cannot
// be made, and "unreadable" when the security information cannot be read.
std::string privacyOf(const std::string& path) {
  std::wstring w = fsPath(path).wstring();
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (GetNamedSecurityInfoW(w.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl, nullptr,
                            &sd) != ERROR_SUCCESS) {
    return "unreadable";
  }
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  GetSecurityDescriptorControl(sd, &control, &revision);
  wchar_t* text = nullptr;
  ConvertSecurityDescriptorToStringSecurityDescriptorW(sd, SDDL_REVISION_1, DACL_SECURITY_INFORMATION, &text, nullptr);
  std::string described = text != nullptr ? std::filesystem::path(text).string() : std::string("?");
  if (text != nullptr) LocalFree(text);
  bool alone = false;
  if (dacl != nullptr && (control & SE_DACL_PROTECTED) && dacl->AceCount == 1) {
    void* ace = nullptr;
    HANDLE token = nullptr;
    if (GetAce(dacl, 0, &ace) && reinterpret_cast<ACE_HEADER*>(ace)->AceType == ACCESS_ALLOWED_ACE_TYPE &&
        OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) {
      // A 256-byte buffer for TOKEN_USER and its SID; if that is too small the call fails and
      // alone stays false, so the SDDL text is returned.
      char buf[256];
      DWORD size = sizeof buf;
      if (GetTokenInformation(token, TokenUser, buf, size, &size)) {
        auto* allowed = reinterpret_cast<ACCESS_ALLOWED_ACE*>(ace);
        alone = EqualSid(reinterpret_cast<TOKEN_USER*>(buf)->User.Sid, &allowed->SidStart) != 0;
      }
      CloseHandle(token);
    }
  }
  LocalFree(sd);
  return alone ? "owner only" : described;
}

bool privacyReadable() {
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  // Readable unless ntdll exports wine_get_version; if ntdll cannot be found the answer is also
  // true.
  return ntdll == nullptr || GetProcAddress(ntdll, "wine_get_version") == nullptr;
}

bool makeHardLink(const std::string& target, const std::string& name) {
  return CreateHardLinkW(fsPath(name).wstring().c_str(), fsPath(target).wstring().c_str(), nullptr) != 0;
}

bool makeSymlink(const std::string& target, const std::string& name) {
  // Wine answers success without making the link: what stands at the name decides.
  (void)CreateSymbolicLinkW(fsPath(name).wstring().c_str(), fsPath(target).wstring().c_str(),
                            SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE);
  const DWORD attrs = GetFileAttributesW(fsPath(name).wstring().c_str());
  return attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}
#else
TempDir::TempDir() {
  const char* base = getenv("TMPDIR");
  // TMPDIR is used only when set and non-empty; mkdtemp replaces the XXXXXX and creates the
  // directory with mode 0700.
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/tovana-test-XXXXXX";
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (mkdtemp(buf.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = buf.data();
}

TempDir::~TempDir() {
  std::error_code ec;
  // Owner rights are added back to the top directory first, so a test that took them away does not
  // stop remove_all.
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
  std::filesystem::remove_all(path_, ec);
}

std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void writeAll(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
}

static FILE* openCommand(const std::string& cmd) { return popen(cmd.c_str(), "r"); }
// pclose gives a wait status; a normal exit yields its code, and a command ended by a signal
// yields -1.
static int closeCommand(FILE* p) {
  int st = pclose(p);
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

std::string privacyOf(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return "missing";
  char buf[8];
  // Only the permission bits are kept, as four octal digits: mode 0100600 becomes "0600".
  snprintf(buf, sizeof buf, "%04o", st.st_mode & 0777);
  return buf;
}

bool privacyReadable() { return true; }

bool makeHardLink(const std::string& target, const std::string& name) {
  return link(target.c_str(), name.c_str()) == 0;
}

bool makeSymlink(const std::string& target, const std::string& name) {
  return symlink(target.c_str(), name.c_str()) == 0;
}
#endif

// The output is read to its end even when out is null, so the command can finish writing before
// the close waits for it; -1 when the command cannot be started.
int runCommand(const std::string& cmd, std::string* out) {
  FILE* p = openCommand(cmd);
  if (p == nullptr) return -1;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) {
    if (out != nullptr) out->append(buf, n);
  }
  return closeCommand(p);
}

std::string oraclePython() { return "/usr/bin/python3"; }

NewEntriesSeen::NewEntriesSeen() {
  // parents_ is guarded by mu_, so a report and a call to parents() can come from different
  // threads.
  observeNewEntriesForTesting([this](const std::string& parent) {
    std::lock_guard<std::mutex> lock(mu_);
    parents_.push_back(parent);
  });
}

// Passing nullptr unregisters the callback, so no report reaches this object after it is gone.
NewEntriesSeen::~NewEntriesSeen() { observeNewEntriesForTesting(nullptr); }

// A copy is taken under the lock; the caller gets a snapshot.
std::vector<std::string> NewEntriesSeen::parents() const {
  std::lock_guard<std::mutex> lock(mu_);
  return parents_;
}

}  // namespace tovana::testing
