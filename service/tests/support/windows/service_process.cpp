// The Windows half of the service program's test helper: CreateProcessW with an environment block
// of exactly the given variables and its output in files, console control events for the orderly
// stops, TerminateProcess for a kill, and the process's counters for its memory.
//
// Each program gets a console of its own (without a window), so that a control event sent there
// reaches it alone. To send one, this process attaches to that console for a moment.
#include <windows.h>
#include <psapi.h>

#include <filesystem>
#include <mutex>

#include "support/service_process.h"

namespace tovana::testing {

namespace {

std::wstring wide(const std::string& s) { return fsPath(s).wstring(); }

HANDLE handleOf(intptr_t h) { return reinterpret_cast<HANDLE>(h); }

// A file the child writes as its standard output or error, inherited by it alone.
HANDLE inheritableFile(const std::string& path, DWORD access, DWORD disposition) {
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  return CreateFileW(wide(path).c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &sa,
                     disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
}

// The control events this process receives while attached to a child's console are the child's,
// never its own.
BOOL WINAPI ignoreForeignEvent(DWORD event) { return event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT; }

std::mutex gConsoleMu;  // one console at a time is this process's

bool sendConsoleEvent(DWORD pid, DWORD event) {
  std::lock_guard<std::mutex> l(gConsoleMu);
  static const bool ignoring = SetConsoleCtrlHandler(ignoreForeignEvent, TRUE) != 0;
  (void)ignoring;
  FreeConsole();
  if (!AttachConsole(pid)) return false;
  // To every process of that console: the child alone, and this one, which ignores it.
  BOOL sent = GenerateConsoleCtrlEvent(event, 0);
  // Wine delivers Ctrl+C only; the program takes it for the same orderly stop.
  if (!sent && event == CTRL_BREAK_EVENT) sent = GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0);
  FreeConsole();
  return sent != 0;
}

}  // namespace

void ServiceProcess::start(const std::vector<std::string>& vars, const std::string& program) {
  std::wstring bin;
  if (program.empty()) {
    // The service program is built beside the test programs.
    wchar_t self[MAX_PATH];
    const DWORD n = GetModuleFileNameW(nullptr, self, MAX_PATH);
    bin = (std::filesystem::path(std::wstring(self, n)).parent_path() / L"tovana-local-service.exe").wstring();
  } else {
    bin = wide(program);
  }
  // The block: NAME=value strings, each ended by a NUL, and one more NUL at the end.
  std::wstring block;
  for (const auto& v : vars) {
    block += wide(v);
    block.push_back(L'\0');
  }
  block.push_back(L'\0');

  HANDLE out = inheritableFile(dir_.file("stdout"), GENERIC_WRITE, CREATE_ALWAYS);
  HANDLE err = inheritableFile(dir_.file("stderr"), GENERIC_WRITE, CREATE_ALWAYS);
  HANDLE in = inheritableFile("NUL", GENERIC_READ, OPEN_EXISTING);
  HANDLE inherited[] = {in, out, err};

  SIZE_T size = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  std::string attrs(size, '\0');
  auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attrs.data());
  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = in;
  si.StartupInfo.hStdOutput = out;
  si.StartupInfo.hStdError = err;
  // Only these three handles go to the child, not whatever else this process holds open.
  if (InitializeProcThreadAttributeList(list, 1, 0, &size) &&
      UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited, sizeof inherited, nullptr,
                                nullptr)) {
    si.lpAttributeList = list;
  }
  std::wstring cmd = L"\"" + bin + L"\"";
  PROCESS_INFORMATION pi{};
  const DWORD flags = CREATE_UNICODE_ENVIRONMENT | CREATE_NO_WINDOW |
                      (si.lpAttributeList != nullptr ? EXTENDED_STARTUPINFO_PRESENT : 0);
  if (out != INVALID_HANDLE_VALUE && err != INVALID_HANDLE_VALUE && in != INVALID_HANDLE_VALUE &&
      CreateProcessW(bin.c_str(), cmd.data(), nullptr, nullptr, TRUE, flags, block.data(), nullptr,
                     &si.StartupInfo, &pi)) {
    CloseHandle(pi.hThread);
    handle_ = reinterpret_cast<intptr_t>(pi.hProcess);
    pid_ = static_cast<long>(pi.dwProcessId);
  } else {
    status_ = 127;  // as a POSIX child whose exec failed
  }
  if (si.lpAttributeList != nullptr) DeleteProcThreadAttributeList(list);
  for (HANDLE h : inherited) {
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
  }
}

std::optional<int> ServiceProcess::reap(std::chrono::milliseconds timeout) {
  HANDLE h = handleOf(handle_);
  if (WaitForSingleObject(h, static_cast<DWORD>(timeout.count())) != WAIT_OBJECT_0) return std::nullopt;
  DWORD code = 0;
  GetExitCodeProcess(h, &code);
  CloseHandle(h);
  handle_ = -1;
  return static_cast<int>(code);
}

void ServiceProcess::send(Stop how) {
  switch (how) {
    case Stop::interrupt:
      (void)sendConsoleEvent(static_cast<DWORD>(pid_), CTRL_C_EVENT);
      break;
    case Stop::terminate:
      (void)sendConsoleEvent(static_cast<DWORD>(pid_), CTRL_BREAK_EVENT);
      break;
    case Stop::kill:
      TerminateProcess(handleOf(handle_), 1);
      break;
  }
}

long ServiceProcess::peakMemoryMiB() const {
  PROCESS_MEMORY_COUNTERS c{};
  c.cb = sizeof c;
  if (handle_ == -1 || !GetProcessMemoryInfo(handleOf(handle_), &c, sizeof c)) return -1;
  return static_cast<long>(c.PeakWorkingSetSize >> 20);
}

}  // namespace tovana::testing
