#include "platform/windows/win_process.h"

#include <cstdlib>
#include <vector>

#include "common/os.h"
#include "platform/windows/wide_text.h"
#include "platform/windows/win_folders.h"

namespace tovana::platform {

void harden_process() {
  // No fault dialog, no Windows Error Reporting dump (the service's layer does both).
  os::hardenProcess();
  // Variables that would open the web view's debugging port, load another browser or move its
  // data: none of the starting environment's reaches the web view.
  std::vector<std::wstring> names;
  LPWCH block = GetEnvironmentStringsW();
  for (const wchar_t* e = block; e != nullptr && *e != L'\0'; e += wcslen(e) + 1) {
    const std::wstring_view entry(e);
    const std::wstring_view name = entry.substr(0, entry.find(L'=', 1));
    if (name.size() >= 9 && CompareStringOrdinal(name.data(), 9, L"WEBVIEW2_", 9, TRUE) == CSTR_EQUAL) {
      names.emplace_back(name);
    }
  }
  if (block != nullptr) FreeEnvironmentStringsW(block);
  for (const auto& n : names) SetEnvironmentVariableW(n.c_str(), nullptr);
}

WinProcess::WinProcess() : command_line_(GetCommandLineW()) {
  auto self = module_path();
  if (self.ok()) path_ = to_wide(*self);
}

Status WinProcess::restart() {
  if (path_.empty()) return Error("Tovana could not restart: its own path is unknown");
  std::wstring cmd = command_line_;
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(path_.c_str(), cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) {
    return Error("Tovana could not restart: " + win_error("start the program").text());
  }
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  ExitProcess(0);
}

}  // namespace tovana::platform
