// The Windows form of the operating-system calls. Paths arrive as UTF-8 and go to the
// wide-character calls as UTF-16, so that a user folder with non-ASCII letters works.
#include "common/os.h"

#include <windows.h>
#include <bcrypt.h>
#include <malloc.h>
#include <sddl.h>
#include <shlobj.h>
#include <aclapi.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>

#include <openssl/sha.h>

#include "common/secure_bytes.h"

// From wer.dll; its header in this SDK does not compile on its own.
extern "C" HRESULT WINAPI WerAddExcludedApplication(PCWSTR exeName, BOOL allUsers);

namespace tovana::os {

const char* const kPlatformName = "windows";

bool isSeparator(char c) { return c == '/' || c == '\\'; }

namespace {

std::wstring wide(const std::string& s) {
  if (s.empty()) return {};
  int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, s.data(), static_cast<int>(s.size()), nullptr, 0);
  if (n <= 0) return {};
  std::wstring out(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, s.data(), static_cast<int>(s.size()), out.data(), n);
  return out;
}

std::string narrow(const wchar_t* s) {
  int n = WideCharToMultiByte(CP_UTF8, 0, s, -1, nullptr, 0, nullptr, nullptr);
  if (n <= 1) return {};
  std::string out(static_cast<size_t>(n - 1), '\0');
  WideCharToMultiByte(CP_UTF8, 0, s, -1, out.data(), n, nullptr, nullptr);
  return out;
}

std::string lastErrorText(DWORD code) {
  wchar_t* buf = nullptr;
  DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                           nullptr, code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::string text = n > 0 && buf != nullptr ? narrow(buf) : std::string();
  if (buf != nullptr) LocalFree(buf);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '.')) {
    text.pop_back();
  }
  return text.empty() ? fmt::format("error {}", code) : fmt::format("{} (error {})", text, code);
}

Error winError(std::string_view op, const std::string& path, DWORD code = GetLastError()) {
  return errorf("{} {}: {}", op, path, lastErrorText(code));
}

HANDLE handleOf(intptr_t native) { return reinterpret_cast<HANDLE>(native); }

// A security descriptor whose protected DACL grants everything to the current user and nothing to
// anyone else (the Windows counterpart of mode 0600 and 0700). Directories pass it on to what is
// created inside them.
class OwnerOnly {
 public:
  explicit OwnerOnly(bool inherit) {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return;
    DWORD size = 0;
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::string buf(size, '\0');
    wchar_t* sid = nullptr;
    if (GetTokenInformation(token, TokenUser, buf.data(), size, &size) &&
        ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid, &sid)) {
      std::wstring sddl = std::wstring(L"D:P(A;") + (inherit ? L"OICI" : L"") + L";FA;;;" + sid + L")";
      LocalFree(sid);
      if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &sd_, nullptr)) {
        sd_ = nullptr;
      }
    }
    CloseHandle(token);
    attrs_.nLength = sizeof attrs_;
    attrs_.lpSecurityDescriptor = sd_;
    attrs_.bInheritHandle = FALSE;
  }
  ~OwnerOnly() {
    if (sd_ != nullptr) LocalFree(sd_);
  }
  OwnerOnly(const OwnerOnly&) = delete;
  OwnerOnly& operator=(const OwnerOnly&) = delete;

  bool ok() const { return sd_ != nullptr; }
  SECURITY_ATTRIBUTES* attributes() { return &attrs_; }
  PACL dacl() const {
    BOOL present = FALSE, defaulted = FALSE;
    PACL acl = nullptr;
    if (sd_ == nullptr || !GetSecurityDescriptorDacl(sd_, &present, &acl, &defaulted) || !present) return nullptr;
    return acl;
  }

 private:
  PSECURITY_DESCRIPTOR sd_ = nullptr;
  SECURITY_ATTRIBUTES attrs_{};
};

// What an open handle is: only a file on disk counts as regular (a pipe, the console or a device
// such as NUL is not); reparse points are links.
EntryKind kindOfHandle(HANDLE h) {
  if (GetFileType(h) != FILE_TYPE_DISK) return EntryKind::other;
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(h, &info)) return EntryKind::other;
  if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) return EntryKind::link;
  if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) return EntryKind::directory;
  return EntryKind::regular;
}

EntryKind kindAt(const std::string& path, bool followLinks) {
  std::wstring w = wide(path);
  if (w.empty()) return EntryKind::missing;
  // Opened for its attributes only, shared with everyone: nothing waits and nothing is blocked.
  DWORD flags = FILE_FLAG_BACKUP_SEMANTICS | (followLinks ? 0 : FILE_FLAG_OPEN_REPARSE_POINT);
  HANDLE h = CreateFileW(w.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, flags, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    DWORD e = GetLastError();
    if (e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND || e == ERROR_INVALID_NAME) return EntryKind::missing;
    // A pipe without a free instance, or an entry we may not open: something is there.
    return EntryKind::other;
  }
  EntryKind k = kindOfHandle(h);
  CloseHandle(h);
  return k;
}

}  // namespace

Result<size_t> File::read(uint8_t* out, size_t n) {
  DWORD got = 0;
  const DWORD ask = static_cast<DWORD>(std::min<size_t>(n, 1u << 30));
  if (!ReadFile(handleOf(native_), out, ask, &got, nullptr)) {
    DWORD e = GetLastError();
    if (e == ERROR_HANDLE_EOF || e == ERROR_BROKEN_PIPE) return size_t{0};
    return Error(lastErrorText(e));
  }
  return static_cast<size_t>(got);
}

Status File::writeAll(const void* data, size_t n) {
  const char* p = static_cast<const char*>(data);
  size_t off = 0;
  while (off < n) {
    DWORD put = 0;
    const DWORD ask = static_cast<DWORD>(std::min<size_t>(n - off, 1u << 30));
    if (!WriteFile(handleOf(native_), p + off, ask, &put, nullptr)) return Error(lastErrorText(GetLastError()));
    if (put == 0) return Error("nothing written");
    off += put;
  }
  return {};
}

Status File::writeAt(const void* data, size_t n, uint64_t offset) {
  const char* p = static_cast<const char*>(data);
  size_t off = 0;
  while (off < n) {
    OVERLAPPED at{};
    const uint64_t pos = offset + off;
    at.Offset = static_cast<DWORD>(pos);
    at.OffsetHigh = static_cast<DWORD>(pos >> 32);
    DWORD put = 0;
    const DWORD ask = static_cast<DWORD>(std::min<size_t>(n - off, 1u << 30));
    if (!WriteFile(handleOf(native_), p + off, ask, &put, &at)) return Error(lastErrorText(GetLastError()));
    if (put == 0) return Error("nothing written");
    off += put;
  }
  return {};
}

Status File::flush() {
  if (!FlushFileBuffers(handleOf(native_))) return Error(lastErrorText(GetLastError()));
  return {};
}

Status File::close() {
  if (native_ == -1) return {};
  BOOL ok = CloseHandle(handleOf(native_));
  native_ = -1;
  if (!ok) return Error(lastErrorText(GetLastError()));
  return {};
}

Result<File> createNew(const std::string& path, unsigned) {
  OwnerOnly owner(false);
  if (!owner.ok()) return winError("create (security descriptor)", path);
  // CREATE_NEW fails on any existing entry, a link or a pipe included: nothing is followed.
  HANDLE h = CreateFileW(wide(path).c_str(), GENERIC_WRITE, 0, owner.attributes(), CREATE_NEW,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return winError("create", path);
  return File(reinterpret_cast<intptr_t>(h));
}

Result<File> openForRead(const std::string& path) {
  HANDLE h = CreateFileW(wide(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return winError("open", path);
  return File(reinterpret_cast<intptr_t>(h));
}

Result<File> openRegularForRead(const std::string& path, uint64_t* size) {
  HANDLE h = CreateFileW(wide(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return winError("open", path);
  File f(reinterpret_cast<intptr_t>(h));
  if (kindOfHandle(h) != EntryKind::regular) return errorf("open {}: not a regular file", path);
  LARGE_INTEGER sz;
  if (!GetFileSizeEx(h, &sz)) return winError("size of", path);
  if (size != nullptr) *size = static_cast<uint64_t>(sz.QuadPart);
  return f;
}

Result<File> openForOverwrite(const std::string& path) {
  HANDLE h = CreateFileW(wide(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return winError("open", path);
  File f(reinterpret_cast<intptr_t>(h));
  if (kindOfHandle(h) != EntryKind::regular) return errorf("open {}: not a regular file", path);
  return f;
}

EntryKind entryKind(const std::string& path) { return kindAt(path, false); }
EntryKind targetKind(const std::string& path) { return kindAt(path, true); }

std::optional<uint64_t> entrySize(const std::string& path) {
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!GetFileAttributesExW(wide(path).c_str(), GetFileExInfoStandard, &data)) return std::nullopt;
  return (static_cast<uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
}

Status replaceFile(const std::string& from, const std::string& to) {
  if (!MoveFileExW(wide(from).c_str(), wide(to).c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return winError("rename", from);
  }
  return {};
}

// Every move is written through (replaceFile) and every file flushed before it moves: the
// directory holds nothing more to flush.
Status flushDirectory(const std::string&) { return {}; }

Status flushPath(const std::string& path) {
  HANDLE h = CreateFileW(wide(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    // A directory cannot be opened for writing by its owner alone; see flushDirectory.
    if (targetKind(path) == EntryKind::directory) return {};
    return winError("open", path);
  }
  BOOL ok = FlushFileBuffers(h);
  DWORD e = GetLastError();
  CloseHandle(h);
  if (!ok && kindAt(path, true) != EntryKind::directory) return winError("flush", path, e);
  return {};
}

Status removeFile(const std::string& path) {
  if (!DeleteFileW(wide(path).c_str())) {
    DWORD e = GetLastError();
    if (e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND) return {};
    return winError("remove", path, e);
  }
  return {};
}

Status makeDirectory(const std::string& path, unsigned, bool* created) {
  if (created != nullptr) *created = false;
  // A drive ("C:") or the root of one is there already.
  if (path.size() <= 3 && path.size() >= 2 && path[1] == ':') return {};
  OwnerOnly owner(true);
  if (!owner.ok()) return winError("mkdir (security descriptor)", path);
  if (!CreateDirectoryW(wide(path).c_str(), owner.attributes())) {
    DWORD e = GetLastError();
    if (e == ERROR_ALREADY_EXISTS) return {};
    // A folder above the user's own (such as C:\Users) may refuse us even though it exists.
    if (e == ERROR_ACCESS_DENIED && targetKind(path) == EntryKind::directory) return {};
    return winError("mkdir", path, e);
  }
  if (created != nullptr) *created = true;
  return {};
}

// No move writes a new folder's entry through, so the folder that holds it is flushed (as far as
// flushPath can: a folder that refuses a handle for writing is left to the file system).
Status flushNewEntry(const std::string& parent) { return flushPath(parent); }

Status restrictToOwner(const std::string& path) {
  OwnerOnly owner(false);
  PACL acl = owner.dacl();
  if (acl == nullptr) return winError("protect (security descriptor)", path);
  std::wstring w = wide(path);
  DWORD r = SetNamedSecurityInfoW(w.data(), SE_FILE_OBJECT,
                                  DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                  acl, nullptr);
  if (r != ERROR_SUCCESS) return winError("protect", path, r);
  return {};
}

Status randomBytes(uint8_t* buf, size_t n) {
  size_t got = 0;
  while (got < n) {
    const ULONG ask = static_cast<ULONG>(std::min<size_t>(n - got, 1u << 30));
    NTSTATUS st = BCryptGenRandom(nullptr, buf + got, ask, BCRYPT_USE_SYSTEM_PREFERRED_RNG);
    if (st != 0) return errorf("read random bytes: status {:#x}", static_cast<unsigned long>(st));
    got += ask;
  }
  return {};
}

namespace {

// Text for the fault line, made without the heap (which may be what failed).
struct FaultText {
  char buf[1536];
  size_t n = 0;
  void put(const char* s) {
    while (*s != '\0' && n + 1 < sizeof buf) buf[n++] = *s++;
  }
  void hex(uint64_t v) {
    char t[19] = "0x";
    int digits = 1;
    while (digits < 16 && (v >> (4 * digits)) != 0) ++digits;
    for (int i = 0; i < digits; ++i) t[2 + i] = "0123456789abcdef"[(v >> (4 * (digits - 1 - i))) & 0xF];
    t[2 + digits] = '\0';
    put(t);
  }
  void dec(unsigned v, int width) {
    char t[12];
    int i = 0;
    do {
      t[i++] = static_cast<char>('0' + v % 10);
      v /= 10;
    } while (v != 0 || i < width);
    while (i > 0) {
      char c[2] = {t[--i], '\0'};
      put(c);
    }
  }
  // A code address as the last part of its module's file name and the offset into it, which
  // addr2line reads against the unstripped program.
  void code(uint64_t address) {
    HMODULE mod = nullptr;
    if (GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                           reinterpret_cast<LPCWSTR>(address), &mod) &&
        mod != nullptr) {
      wchar_t name[MAX_PATH];
      DWORD len = GetModuleFileNameW(mod, name, MAX_PATH);
      DWORD from = len;
      while (from > 0 && name[from - 1] != L'\\' && name[from - 1] != L'/') --from;
      for (DWORD i = from; i < len; ++i) {
        char c[2] = {name[i] >= 0x20 && name[i] < 0x7F && name[i] != L'"' ? static_cast<char>(name[i]) : '?', '\0'};
        put(c);
      }
      put("+");
      hex(address - reinterpret_cast<uint64_t>(mod));
    } else {
      hex(address);
    }
  }
};

// A fault ends the process at once, before Windows Error Reporting could write a dump of it. One
// log line on standard error says what and where: the code, the faulting instruction and its
// callers as module offsets and, for an access violation, the kind of access and the address
// (no register contents, which may hold the register's data).
LONG WINAPI endWithoutDump(EXCEPTION_POINTERS* info) {
  const DWORD code = info != nullptr && info->ExceptionRecord != nullptr ? info->ExceptionRecord->ExceptionCode : 3;
  FaultText t;
  SYSTEMTIME now;
  GetLocalTime(&now);
  t.put("{\"time\":\"");
  const unsigned parts[] = {now.wYear, now.wMonth, now.wDay, now.wHour, now.wMinute, now.wSecond};
  const char* const before[] = {"", "-", "-", "T", ":", ":"};
  for (size_t i = 0; i < 6; ++i) {
    t.put(before[i]);
    t.dec(parts[i], i == 0 ? 4 : 2);
  }
  t.put("\",\"level\":\"ERROR\",\"msg\":\"the program faulted\",\"code\":\"");
  t.hex(code);
  t.put("\"");
  if (info != nullptr && info->ExceptionRecord != nullptr) {
    const EXCEPTION_RECORD* r = info->ExceptionRecord;
    t.put(",\"at\":\"");
    t.code(reinterpret_cast<uint64_t>(r->ExceptionAddress));
    t.put("\"");
    if (code == EXCEPTION_ACCESS_VIOLATION && r->NumberParameters >= 2) {
      const ULONG_PTR kind = r->ExceptionInformation[0];
      t.put(kind == 0 ? ",\"access\":\"read\"" : kind == 1 ? ",\"access\":\"write\"" : ",\"access\":\"execute\"");
      t.put(",\"address\":\"");
      t.hex(r->ExceptionInformation[1]);
      t.put("\"");
    }
  }
  if (info != nullptr && info->ContextRecord != nullptr) {
    // The callers, from the unwind tables of the faulting context (a copy: unwinding changes it).
    CONTEXT ctx = *info->ContextRecord;
    t.put(",\"stack\":\"");
    for (int frame = 0; frame < 24 && ctx.Rip != 0; ++frame) {
      if (frame > 0) t.put(" ");
      t.code(ctx.Rip);
      DWORD64 base = 0;
      PRUNTIME_FUNCTION fn = RtlLookupFunctionEntry(ctx.Rip, &base, nullptr);
      if (fn == nullptr) {
        // A leaf function: its return address is at the top of the stack.
        ctx.Rip = *reinterpret_cast<DWORD64*>(ctx.Rsp);
        ctx.Rsp += 8;
      } else {
        void* handler_data = nullptr;
        DWORD64 frame_base = 0;
        RtlVirtualUnwind(UNW_FLAG_NHANDLER, base, ctx.Rip, fn, &ctx, &handler_data, &frame_base, nullptr);
      }
    }
    t.put("\"");
  }
  t.put("}\n");
  HANDLE err = GetStdHandle(STD_ERROR_HANDLE);
  DWORD put = 0;
  if (err != nullptr && err != INVALID_HANDLE_VALUE) (void)WriteFile(err, t.buf, static_cast<DWORD>(t.n), &put, nullptr);
  TerminateProcess(GetCurrentProcess(), code);
  return EXCEPTION_EXECUTE_HANDLER;
}

std::atomic<bool> gWipeFreed{false};

}  // namespace

void hardenProcess() {
  SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX | SEM_NOOPENFILEERRORBOX);
  SetUnhandledExceptionFilter(endWithoutDump);
  wchar_t exe[MAX_PATH];
  if (GetModuleFileNameW(nullptr, exe, MAX_PATH) > 0) (void)WerAddExcludedApplication(exe, FALSE);
}

void wipeFreedMemory() { gWipeFreed.store(true, std::memory_order_relaxed); }

size_t allocatedSize(void* p) { return p == nullptr ? 0 : _msize(p); }

void releaseFreedMemory() { (void)_heapmin(); }

namespace {

// A named mutex per data directory, named by a hash of the directory's final path: Windows keeps
// no advisory lock on a directory, and the mutex goes with the process however it ends. A mutex
// may be taken again by the thread that holds it, so the names this process holds are kept too:
// a second lock in the same process is refused, as a second open file's lock is on Linux.
std::mutex gHeldMu;
std::set<std::wstring> gHeld;

class MutexLock : public DirectoryLock {
 public:
  MutexLock(HANDLE m, std::wstring name) : m_(m), name_(std::move(name)) {}
  ~MutexLock() override {
    ReleaseMutex(m_);
    CloseHandle(m_);
    std::lock_guard<std::mutex> l(gHeldMu);
    gHeld.erase(name_);
  }

 private:
  HANDLE m_;
  std::wstring name_;
};

}  // namespace

Result<std::unique_ptr<DirectoryLock>> tryLockDirectory(const std::string& dir) {
  HANDLE d = CreateFileW(wide(dir).c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (d == INVALID_HANDLE_VALUE) return winError("open desktop data directory", dir);
  wchar_t finalPath[32768];
  DWORD n = GetFinalPathNameByHandleW(d, finalPath, 32768, FILE_NAME_NORMALIZED);
  CloseHandle(d);
  if (n == 0 || n >= 32768) return winError("resolve desktop data directory", dir);
  CharUpperBuffW(finalPath, n);  // the file system ignores case
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(finalPath), n * sizeof(wchar_t), digest);
  std::wstring name = L"Local\\tovana-data-";
  for (size_t i = 0; i < 16; i++) {
    static const wchar_t* kHex = L"0123456789abcdef";
    name.push_back(kHex[digest[i] >> 4]);
    name.push_back(kHex[digest[i] & 15]);
  }
  std::lock_guard<std::mutex> held(gHeldMu);
  if (gHeld.count(name)) return std::unique_ptr<DirectoryLock>();
  HANDLE m = CreateMutexW(nullptr, FALSE, name.c_str());
  if (m == nullptr) return winError("lock desktop data directory", dir);
  DWORD w = WaitForSingleObject(m, 0);
  if (w == WAIT_OBJECT_0 || w == WAIT_ABANDONED) {
    gHeld.insert(name);
    return std::unique_ptr<DirectoryLock>(new MutexLock(m, name));
  }
  CloseHandle(m);
  if (w == WAIT_TIMEOUT) return std::unique_ptr<DirectoryLock>();
  return winError("lock desktop data directory", dir);
}

namespace {

std::mutex gStopMu;
std::condition_variable gStopCv;
std::function<void()>* gOnStop = nullptr;
bool gStopAsked = false;
bool gStopDone = false;

BOOL WINAPI onConsoleEvent(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      break;
    default:
      return FALSE;
  }
  std::unique_lock<std::mutex> l(gStopMu);
  if (gOnStop != nullptr && !gStopAsked) {
    gStopAsked = true;
    // Called on a thread the system made for this event: hand the request on and return.
    (*gOnStop)();
  }
  if (event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT) return TRUE;
  // The process ends when this returns: hold it until the shutdown is over (the system allows a
  // few seconds).
  gStopCv.wait(l, [] { return gStopDone; });
  return TRUE;
}

class ConsoleStops : public StopRequests {
 public:
  explicit ConsoleStops(std::function<void()> onStop) : onStop_(std::move(onStop)) {
    std::lock_guard<std::mutex> l(gStopMu);
    gOnStop = &onStop_;
    gStopAsked = false;
    gStopDone = false;
  }
  ~ConsoleStops() override {
    {
      std::lock_guard<std::mutex> l(gStopMu);
      gOnStop = nullptr;
      gStopDone = true;
    }
    gStopCv.notify_all();
    SetConsoleCtrlHandler(onConsoleEvent, FALSE);
  }

 private:
  std::function<void()> onStop_;
};

}  // namespace

Result<std::unique_ptr<StopRequests>> onStopRequest(std::function<void()> onStop) {
  std::unique_ptr<StopRequests> s(new ConsoleStops(std::move(onStop)));
  if (!SetConsoleCtrlHandler(onConsoleEvent, TRUE)) return winError("console control handler", "");
  return s;
}

Result<std::string> userConfigDir() {
  wchar_t* folder = nullptr;
  HRESULT hr = SHGetKnownFolderPath(FOLDERID_RoamingAppData, KF_FLAG_DEFAULT, nullptr, &folder);
  if (FAILED(hr) || folder == nullptr) {
    if (folder != nullptr) CoTaskMemFree(folder);
    return errorf("resolve the roaming application-data folder: {:#x}", static_cast<unsigned long>(hr));
  }
  std::string out = narrow(folder);
  CoTaskMemFree(folder);
  if (out.empty()) return Error("the roaming application-data folder has no name");
  return out;
}

std::optional<std::string> environmentValue(const char* name) {
  const std::wstring w = wide(name);
  SetLastError(ERROR_SUCCESS);
  DWORD n = GetEnvironmentVariableW(w.c_str(), nullptr, 0);
  if (n == 0) {
    if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
    return std::string();
  }
  std::wstring value(n, L'\0');
  n = GetEnvironmentVariableW(w.c_str(), value.data(), n);
  value.resize(n);
  return narrow(value.c_str());
}

long localTime(time_t secs, struct tm* out) {
  if (localtime_s(out, &secs) != 0) {
    *out = {};
    return 0;
  }
  // The offset is what the local breakdown reads as UTC, less the instant itself.
  struct tm copy = *out;
  return static_cast<long>(_mkgmtime(&copy) - secs);
}

const void* findBytes(const void* haystack, size_t n, const void* needle, size_t m) {
  std::string_view h(static_cast<const char*>(haystack), n);
  size_t at = h.find(std::string_view(static_cast<const char*>(needle), m));
  return at == std::string_view::npos ? nullptr : h.data() + at;
}

void writeStdout(const std::string& text) {
  HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  DWORD put = 0;
  if (out != nullptr && out != INVALID_HANDLE_VALUE) (void)WriteFile(out, text.data(), static_cast<DWORD>(text.size()), &put, nullptr);
}

}  // namespace tovana::os

// Once wipeFreedMemory was called, every block the program's C++ code frees (its strings, vectors
// and buffers, and those of the C++ libraries it holds) is zeroed before it goes back to the heap,
// as the Linux allocator's perturbation overwrites it. Blocks that C libraries free themselves are
// not reached (the C runtime's free cannot be replaced in a static program).
namespace {

void wipeThenFree(void* p) noexcept {
  if (p != nullptr && tovana::os::gWipeFreed.load(std::memory_order_relaxed)) {
    const size_t n = _msize(p);
    if (n != static_cast<size_t>(-1)) tovana::zeroBytes(p, n);
  }
  std::free(p);
}

}  // namespace

void operator delete(void* p) noexcept { wipeThenFree(p); }
void operator delete[](void* p) noexcept { wipeThenFree(p); }
void operator delete(void* p, std::size_t) noexcept { wipeThenFree(p); }
void operator delete[](void* p, std::size_t) noexcept { wipeThenFree(p); }
