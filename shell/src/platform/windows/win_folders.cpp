/*
 * Resolves the program's folders. Known folders come from SHGetKnownFolderPath, are converted to
 * UTF-8 and joined with the identifier. The executable's folder is cut from the path
 * GetModuleFileNameW gives. Each failure comes back as an Error that names the folder or step.
 */
#include "platform/windows/win_folders.h"

#include <windows.h>
#include <shlobj.h>

#include "platform/windows/wide_text.h"

namespace tovana::platform {

namespace {

Result<std::string> known_folder(REFKNOWNFOLDERID id, const char* what) {
  wchar_t* folder = nullptr;
  const HRESULT hr = SHGetKnownFolderPath(id, KF_FLAG_DEFAULT, nullptr, &folder);
  if (FAILED(hr) || folder == nullptr) {
    if (folder != nullptr) CoTaskMemFree(folder);
    return hresult_error(std::string("resolve the ") + what + " folder", hr);
  }
  std::string out = to_utf8(folder);
  CoTaskMemFree(folder);
  if (out.empty()) return errorf("the {} folder has no name", what);
  return out;
}

// Windows' own separator, so that the folders read as the system writes them.
std::string join(std::string dir, std::string_view name) {
  // A separator is added only when dir lacks one, so "C:\d" and "C:\d\" both give "C:\d\name". An
  // empty dir yields the bare name.
  if (!dir.empty() && dir.back() != '\\' && dir.back() != '/') dir.push_back('\\');
  return dir.append(name);
}

}  // namespace

Result<std::string> module_path() {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return win_error("find the program's own path");
    // A result equal to the buffer size means the path was cut off. The buffer then doubles (260,
    // then 520, and so on) and the call repeats. A smaller result is the full length without the
    // terminator.
    if (n < buf.size()) {
      buf.resize(n);
      return to_utf8(buf);
    }
    buf.resize(buf.size() * 2);
  }
}

Result<std::string> local_app_dir(const std::string& identifier) {
  TOVANA_ASSIGN(std::string local, known_folder(FOLDERID_LocalAppData, "local application-data"));
  return join(local, identifier);
}

Result<std::string> WinFolders::data_dir() const {
  TOVANA_ASSIGN(std::string roaming, known_folder(FOLDERID_RoamingAppData, "roaming application-data"));
  return join(roaming, identifier_);
}

Result<std::string> WinFolders::log_dir() const {
  TOVANA_ASSIGN(std::string local, local_app_dir(identifier_));
  return join(local, "logs");
}

Result<std::string> WinFolders::executable_dir() const {
  TOVANA_ASSIGN(std::string self, module_path());
  const size_t cut = self.find_last_of("\\/");
  if (cut == std::string::npos) return errorf("the program's path {} has no folder", self);
  // The result drops the final separator, so "C:\p\a.exe" gives "C:\p".
  return self.substr(0, cut);
}

}  // namespace tovana::platform
