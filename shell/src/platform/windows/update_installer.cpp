/*
 * Installs updates by running a downloaded installer and, on later starts, settles what an
 * interrupted or trial installation left in the program's folder. run_passive_installer writes the
 * installer under the local application-data update folder, reads it back, starts it outside this
 * program's job and waits until it creates the staged marker. In the install folder, a journal
 * file marks an installation in progress. Copies kept with a .previous suffix are either deleted
 * on confirmation or moved back over the new files, with files in place renamed to .stale first.
 * Each change to that folder holds the installers' named mutex, and a small JSON file records a
 * rolled-back version and whether the user was told.
 */
#include "platform/windows/update_installer.h"

#include <windows.h>
#include <knownfolders.h>
#include <shlobj.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <array>
#include <chrono>
#include <memory>
#include <optional>
#include <system_error>
#include <type_traits>

namespace tovana::platform {

namespace {

namespace fs = std::filesystem;

// The three files of an installed pair; every recovery, confirmation and cleanup loop walks
// exactly these names.
constexpr std::array<const wchar_t*, 3> kInstalledFiles = {L"tovana-desktop.exe", L"tovana-local-service.exe",
                                                           L"WebView2Loader.dll"};

// Copies the UTF-8 form into a std::string, which works whether u8string returns std::string or
// std::u8string.
std::string utf8(const fs::path& p) {
  const auto s = p.u8string();
  return std::string(s.begin(), s.end());
}

std::string system_text(DWORD code) { return std::system_category().message(static_cast<int>(code)); }

Error install_error(std::string_view what, const fs::path& p, DWORD code) {
  return Error(fmt::format("Tovana could not install the update: {} {}: {}", what, utf8(p), system_text(code)));
}

struct HandleCloser {
  void operator()(HANDLE h) const {
    if (h != nullptr && h != INVALID_HANDLE_VALUE) CloseHandle(h);
  }
};
using Handle = std::unique_ptr<void, HandleCloser>;

Status write_through(const fs::path& p, std::string_view bytes) {
  DeleteFileW(p.c_str());
  // Share mode 0 keeps other openers out while the bytes are written.
  Handle h(CreateFileW(p.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (h.get() == INVALID_HANDLE_VALUE) return install_error("cannot create", p, GetLastError());
  size_t off = 0;
  while (off < bytes.size()) {
    const DWORD chunk = static_cast<DWORD>(std::min<size_t>(bytes.size() - off, 1u << 20));
    DWORD wrote = 0;
    // A successful call that wrote 0 bytes would never advance off, so it is treated as a failure
    // too.
    if (!WriteFile(h.get(), bytes.data() + off, chunk, &wrote, nullptr) || wrote == 0) {
      const DWORD code = GetLastError();
      h.reset();
      DeleteFileW(p.c_str());
      return install_error("cannot write", p, code);
    }
    off += wrote;
  }
  if (!FlushFileBuffers(h.get())) {
    const DWORD code = GetLastError();
    h.reset();
    DeleteFileW(p.c_str());
    return install_error("cannot flush", p, code);
  }
  return {};
}

// The file holds exactly `bytes`: what runs is what was verified.
Status check_same(const fs::path& p, std::string_view bytes) {
  // Reads back in 1 MiB pieces and compares each piece with the same offset of bytes. A longer
  // file fails at the first piece past the end; a shorter one fails at the final length check.
  Handle h(CreateFileW(p.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                       nullptr));
  if (h.get() == INVALID_HANDLE_VALUE) return install_error("cannot read back", p, GetLastError());
  std::string back(1u << 20, '\0');
  size_t off = 0;
  for (;;) {
    DWORD got = 0;
    if (!ReadFile(h.get(), back.data(), static_cast<DWORD>(back.size()), &got, nullptr)) {
      return install_error("cannot read back", p, GetLastError());
    }
    if (got == 0) break;
    // Example: for 3 MiB of bytes and a file 10 bytes longer, the fourth read gets 10 bytes at off
    // 3 MiB, off + got exceeds the size, and the check fails.
    if (off + got > bytes.size() || bytes.compare(off, got, back.data(), got) != 0) {
      return Error(fmt::format("Tovana could not install the update: {} changed on disk", utf8(p)));
    }
    off += got;
  }
  if (off != bytes.size()) {
    return Error(fmt::format("Tovana could not install the update: {} was not written whole", utf8(p)));
  }
  return {};
}

bool present(const fs::path& p) { return GetFileAttributesW(p.c_str()) != INVALID_FILE_ATTRIBUTES; }

// Starts the installer outside any job of this program, so that it outlives it, and with none of
// this program's standard handles (whoever reads this program's output sees it end with it).
Result<Handle> start(const fs::path& installer, const std::wstring& args) {
  // The path is quoted as the first command-line token; CreateProcessW may write into cmd, which
  // is why a mutable buffer is passed.
  std::wstring cmd = L"\"" + installer.wstring() + L"\" " + args;
  STARTUPINFOW si{};
  si.cb = sizeof si;
  // This flag, the zeroed handle fields and inheritance switched off together give the installer
  // none of this program's standard handles.
  si.dwFlags = STARTF_USESTDHANDLES;
  PROCESS_INFORMATION pi{};
  BOOL ok = CreateProcessW(installer.c_str(), cmd.data(), nullptr, nullptr, FALSE,
                           CREATE_BREAKAWAY_FROM_JOB | CREATE_UNICODE_ENVIRONMENT, nullptr, nullptr, &si, &pi);
  if (!ok && GetLastError() == ERROR_ACCESS_DENIED) {
    // A job that allows no breakaway: the installer's own job ends with this program's only when
    // that job kills on close, which a job of ours never holds the installer in.
    ok = CreateProcessW(installer.c_str(), cmd.data(), nullptr, nullptr, FALSE, CREATE_UNICODE_ENVIRONMENT, nullptr,
                        nullptr, &si, &pi);
  }
  if (!ok) return install_error("cannot start", installer, GetLastError());
  // Only the process handle is kept, to wait on the installer and to end it.
  CloseHandle(pi.hThread);
  return Handle(pi.hProcess);
}

}  // namespace

// Builds <local app data>/<identifier>/updates; the shell-allocated string is freed on both the
// failure and the success path.
Result<fs::path> update_folder(std::string_view identifier) {
  PWSTR local = nullptr;
  if (FAILED(SHGetKnownFolderPath(FOLDERID_LocalAppData, 0, nullptr, &local))) {
    CoTaskMemFree(local);
    return Error("Tovana could not install the update: the local application-data folder is unknown");
  }
  fs::path p(local);
  CoTaskMemFree(local);
  return p / fs::u8path(identifier) / "updates";
}

Status run_passive_installer(const fs::path& update_dir, const fs::path& install_dir, std::string_view installer,
                             std::string_view version, std::chrono::milliseconds wait) {
  std::error_code ec;
  fs::create_directories(update_dir, ec);
  if (ec) return Error(fmt::format("Tovana could not install the update: cannot make {}: {}", utf8(update_dir), ec.message()));
  // Installers of earlier updates go (one still running keeps its file).
  for (const auto& entry : fs::directory_iterator(update_dir, ec)) DeleteFileW(entry.path().c_str());
  // Example: version 2.4.0 gives tovana-desktop-2.4.0-setup.exe in the update folder.
  const fs::path exe = update_dir / fs::u8path(fmt::format("tovana-desktop-{}-setup.exe", version));
  const fs::path staged = update_dir / "staged";
  // The marker must be absent before the installer starts, because its appearance is the only sign
  // of readiness the wait below uses.
  DeleteFileW(staged.c_str());
  if (present(staged)) return install_error("cannot remove", staged, GetLastError());
  TOVANA_TRY(write_through(exe, installer));
  TOVANA_TRY(check_same(exe, installer));
  // "/D=" is read by the installer itself: last, unquoted.
  const std::wstring args = L"/PASSIVE /STAGED=\"" + staged.wstring() + L"\" /D=" + install_dir.wstring();
  TOVANA_ASSIGN(Handle process, start(exe, args));
  // Polls every 100 ms until the marker appears, the installer exits, waiting fails or the
  // deadline passes; on timeout the installer is terminated with exit code 1.
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    if (present(staged)) return {};
    const DWORD r = WaitForSingleObject(process.get(), 100);
    if (r == WAIT_OBJECT_0) {
      // It may have staged just before ending: only the file says so.
      if (present(staged)) return {};
      DWORD code = 0;
      GetExitCodeProcess(process.get(), &code);
      return Error(fmt::format("Tovana could not install the update: the installer ended with code {}", code));
    }
    if (r == WAIT_FAILED) return install_error("cannot wait for", exe, GetLastError());
    if (std::chrono::steady_clock::now() >= deadline) {
      TerminateProcess(process.get(), 1);
      return Error("Tovana could not install the update: the installer did not get ready in time");
    }
  }
}

Status install_and_end(std::string_view identifier, const fs::path& install_dir, std::string_view installer,
                       std::string_view version, const std::function<void()>& end_program) {
  TOVANA_ASSIGN(fs::path folder, update_folder(identifier));
  TOVANA_TRY(run_passive_installer(folder, install_dir, installer, version));
  // Reached only after staging was seen; any earlier failure returns without ending the program.
  end_program();
  return {};
}

namespace {

fs::path journal_of(const fs::path& dir) { return dir / kInstallJournal; }
fs::path rollback_of(const fs::path& dir) { return dir / kInstallRollback; }
// Example: tovana-desktop.exe with the suffix .previous gives .tovana-desktop.exe.previous in dir.
fs::path named(const fs::path& dir, const wchar_t* name, const wchar_t* suffix) {
  return dir / (std::wstring(L".") + name + suffix);
}

// A small file's bytes; none when it is not there or cannot be read.
std::optional<std::string> read_small(const fs::path& p, size_t limit) {
  Handle h(CreateFileW(p.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                       nullptr));
  if (h.get() == INVALID_HANDLE_VALUE) return std::nullopt;
  std::string out(limit + 1, '\0');
  DWORD got = 0;
  if (!ReadFile(h.get(), out.data(), static_cast<DWORD>(out.size()), &got, nullptr) || got > limit) return std::nullopt;
  out.resize(got);
  return out;
}

// Holds the installers' mutex while the folder is changed, so that no installer starts meanwhile.
// An installer that still runs (one that has just started this program, say) is waited for.
Result<Handle> hold_installers_off(const fs::path& dir) {
  // Polls every 100 ms. If the named mutex already exists, an installer holds it, so the handle is
  // dropped and the loop retries until kInstallerEndWait has passed. The handle that is returned
  // keeps the mutex in existence for as long as the caller holds it.
  const auto deadline = std::chrono::steady_clock::now() + kInstallerEndWait;
  for (;;) {
    Handle mutex(CreateMutexW(nullptr, FALSE, kInstallerMutex));
    if (mutex == nullptr) return install_error("cannot check for an installer of", dir, GetLastError());
    // GetLastError is read right after CreateMutexW, which reports ERROR_ALREADY_EXISTS even when
    // it returns a handle.
    if (GetLastError() != ERROR_ALREADY_EXISTS) return mutex;
    if (std::chrono::steady_clock::now() >= deadline) {
      return Error("Tovana is being installed: the installation must finish before Tovana starts");
    }
    mutex.reset();
    Sleep(100);
  }
}

// Every program kept under its third name goes back in place (a running one is renamed aside
// first, and removed once it no longer runs); then the journal goes. `restart` when `self` was
// put back.
Result<bool> put_back_kept(const fs::path& dir, const fs::path& self) {
  std::error_code ec;
  // Both paths are compared after weakly_canonical, so different spellings of the program's own
  // path still match.
  const fs::path me = fs::weakly_canonical(self, ec);
  bool restart = false;
  for (const wchar_t* name : kInstalledFiles) {
    const fs::path kept = named(dir, name, L".previous");
    // A name without a kept copy is left as it is.
    if (!present(kept)) continue;
    const fs::path in_place = dir / name;
    if (present(in_place)) {
      // A running file can be renamed, never removed or replaced.
      const fs::path aside = named(dir, name, L".stale");
      if (!MoveFileExW(in_place.c_str(), aside.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        return install_error("cannot move aside", in_place, GetLastError());
      }
      // This delete fails quietly while the file still runs; recover_installed_pair tries it again
      // on each start.
      DeleteFileW(aside.c_str());
    }
    if (!MoveFileExW(kept.c_str(), in_place.c_str(), MOVEFILE_WRITE_THROUGH)) {
      return install_error("cannot put back", kept, GetLastError());
    }
    // restart is set when the file put back is this very executable, so the program now in place
    // differs from the one running.
    if (fs::weakly_canonical(in_place, ec) == me) restart = true;
  }
  // The .update leftovers and the installed marker go before the journal, so the journal is
  // removed last and its presence still calls for recovery after an interruption.
  for (const wchar_t* name : kInstalledFiles) DeleteFileW(named(dir, name, L".update").c_str());
  DeleteFileW((dir / (std::string(kInstallJournal) + ".installed")).c_str());
  // A journal that is already gone counts as success.
  if (!DeleteFileW(journal_of(dir).c_str()) && GetLastError() != ERROR_FILE_NOT_FOUND) {
    return install_error("cannot remove", journal_of(dir), GetLastError());
  }
  return restart;
}

}  // namespace

// Three outcomes. With no journal, every flag stays false. A journal reading exactly "installed"
// marks a trial of the new pair. Any other content, or a journal that is unreadable or over 64
// bytes, puts the kept files back and sets undone.
Result<InstalledPairRecovery> recover_installed_pair(const fs::path& install_dir, const fs::path& self) {
  InstalledPairRecovery out;
  // Files renamed aside while they ran: gone once they no longer run.
  for (const wchar_t* name : kInstalledFiles) DeleteFileW(named(install_dir, name, L".stale").c_str());
  if (!present(journal_of(install_dir))) return out;
  // An installer that still runs finishes or undoes its own work first.
  TOVANA_ASSIGN(Handle held, hold_installers_off(install_dir));
  const auto word = read_small(journal_of(install_dir), 64);
  // Example: a journal holding "installed" followed by a newline does not match, so it is undone.
  if (word && *word == "installed") {
    out.trial = true;
    return out;
  }
  TOVANA_ASSIGN(out.restart, put_back_kept(install_dir, self));
  out.undone = true;
  return out;
}

// Deletes the kept copies, then the rollback record, then the journal, all under the mutex. A kept
// copy that cannot be removed returns before the journal goes, so the next start still sees the
// trial.
Status confirm_installed_pair(const fs::path& install_dir) {
  TOVANA_ASSIGN(Handle held, hold_installers_off(install_dir));
  for (const wchar_t* name : kInstalledFiles) {
    const fs::path kept = named(install_dir, name, L".previous");
    if (!DeleteFileW(kept.c_str()) && GetLastError() != ERROR_FILE_NOT_FOUND) {
      return install_error("cannot remove", kept, GetLastError());
    }
  }
  // A failure to delete the rollback record is ignored.
  DeleteFileW(rollback_of(install_dir).c_str());
  if (!DeleteFileW(journal_of(install_dir).c_str()) && GetLastError() != ERROR_FILE_NOT_FOUND) {
    return install_error("cannot remove", journal_of(install_dir), GetLastError());
  }
  return {};
}

Result<bool> restore_previous_pair(const fs::path& install_dir, const fs::path& self) {
  TOVANA_ASSIGN(Handle held, hold_installers_off(install_dir));
  return put_back_kept(install_dir, self);
}

namespace {

// Writes to a .tmp file first and then renames it over the record, so a reader sees either the old
// JSON or the complete new one, such as {"version":"2.4.0","told":false}.
Status write_rollback(const fs::path& install_dir, std::string_view version, bool told) {
  const std::string text = nlohmann::json{{"version", version}, {"told", told}}.dump();
  const fs::path tmp = install_dir / (std::string(kInstallRollback) + ".tmp");
  TOVANA_TRY(write_through(tmp, text));
  if (!MoveFileExW(tmp.c_str(), rollback_of(install_dir).c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    const DWORD code = GetLastError();
    DeleteFileW(tmp.c_str());
    return install_error("cannot write", rollback_of(install_dir), code);
  }
  return {};
}

}  // namespace

namespace {

struct KeyCloser {
  void operator()(HKEY k) const { RegCloseKey(k); }
};
using Key = std::unique_ptr<std::remove_pointer_t<HKEY>, KeyCloser>;

// The first call asks only for the byte size; the buffer gets one extra character, and the result
// is cut at the first null. Example: a 10-byte value of four characters plus its terminator gives
// a 6-character buffer, cut to 4.
std::optional<std::wstring> string_value(HKEY key, const wchar_t* name) {
  DWORD size = 0;
  if (RegGetValueW(key, nullptr, name, RRF_RT_REG_SZ, nullptr, nullptr, &size) != ERROR_SUCCESS) return std::nullopt;
  std::wstring out(size / sizeof(wchar_t) + 1, L'\0');
  size = static_cast<DWORD>(out.size() * sizeof(wchar_t));
  if (RegGetValueW(key, nullptr, name, RRF_RT_REG_SZ, nullptr, out.data(), &size) != ERROR_SUCCESS) return std::nullopt;
  out.resize(wcsnlen(out.c_str(), out.size()));
  return out;
}

Error entry_error(std::string_view what, LSTATUS code) {
  return Error(fmt::format("Tovana could not {} its uninstall entry: {}", what, system_text(static_cast<DWORD>(code))));
}

}  // namespace

Status name_installed_version(const fs::path& install_dir, std::string_view version) {
  HKEY raw = nullptr;
  // A missing uninstall key means there is no entry to keep current, which is not an error.
  LSTATUS rc = RegOpenKeyExW(HKEY_CURRENT_USER, kUninstallKey, 0, KEY_QUERY_VALUE | KEY_SET_VALUE, &raw);
  if (rc == ERROR_FILE_NOT_FOUND) return {};
  if (rc != ERROR_SUCCESS) return entry_error("open", rc);
  const Key key(raw);
  const auto location = string_value(key.get(), L"InstallLocation");
  std::error_code ec;
  // The entry is changed only when its InstallLocation is the same folder as this program's; a
  // failed comparison counts as a different folder.
  if (!location || !fs::equivalent(fs::path(*location), install_dir, ec)) return {};
  // Each char is widened on its own, so a version such as 2.4.0 becomes the same digits and dots.
  const std::wstring wanted(version.begin(), version.end());
  // When the entry already names this version, nothing is written.
  if (string_value(key.get(), L"DisplayVersion") == wanted) return {};
  // The byte count includes the terminating null, as REG_SZ data carries it.
  rc = RegSetValueExW(key.get(), L"DisplayVersion", 0, REG_SZ, reinterpret_cast<const BYTE*>(wanted.c_str()),
                      static_cast<DWORD>((wanted.size() + 1) * sizeof(wchar_t)));
  if (rc != ERROR_SUCCESS) return entry_error("update", rc);
  return {};
}

Status record_rollback(const fs::path& install_dir, std::string_view failed_version) {
  return write_rollback(install_dir, failed_version, false);
}

std::optional<RolledBack> read_rollback(const fs::path& install_dir) {
  const auto text = read_small(rollback_of(install_dir), 1024);
  if (!text) return std::nullopt;
  // Parsing without exceptions returns a discarded value for bad text, which is not an object, so
  // none comes back.
  const auto j = nlohmann::json::parse(*text, nullptr, false);
  if (!j.is_object() || !j.contains("version") || !j["version"].is_string() || !j.contains("told") ||
      !j["told"].is_boolean()) {
    return std::nullopt;
  }
  return RolledBack{j["version"].get<std::string>(), j["told"].get<bool>()};
}

Status mark_rollback_told(const fs::path& install_dir) {
  auto undone = read_rollback(install_dir);
  // With no record, or one already told, there is nothing to write; otherwise the same version is
  // written back with told set.
  if (!undone || undone->told) return {};
  return write_rollback(install_dir, undone->version, true);
}

}  // namespace tovana::platform
