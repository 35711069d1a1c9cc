// A helper of the program's test under Wine (program_test.py), run as a Windows program beside it:
//   window_probe wait TITLE SECONDS   prints "found" when a top-level window of that title shows
//   window_probe shrink TITLE         asks that window for 100 x 100 and prints the size it took
//   window_probe close TITLE          asks that window to close (WM_CLOSE, as its close button does)
//   window_probe answer TITLE SECONDS waits for a message box of that title, prints its text and
//                                     presses its OK button
//   window_probe gone PID SECONDS     prints "gone" once process PID has ended
// Exits 1 when no such window came.
#include <windows.h>

#include <cstdio>
#include <string>

namespace {

struct Search {
  const wchar_t* title;
  bool dialog;
  HWND found = nullptr;
};

BOOL CALLBACK visit(HWND hwnd, LPARAM lp) {
  auto* s = reinterpret_cast<Search*>(lp);
  wchar_t title[512], cls[64];
  GetWindowTextW(hwnd, title, 512);
  GetClassNameW(hwnd, cls, 64);
  const bool is_dialog = wcscmp(cls, L"#32770") == 0;
  if (wcscmp(title, s->title) == 0 && is_dialog == s->dialog && IsWindowVisible(hwnd)) {
    s->found = hwnd;
    return FALSE;
  }
  return TRUE;
}

HWND find(const wchar_t* title, bool dialog, int seconds) {
  for (int i = 0; i <= seconds * 10; ++i) {
    Search s{title, dialog};
    EnumWindows(visit, reinterpret_cast<LPARAM>(&s));
    if (s.found != nullptr) return s.found;
    Sleep(100);
  }
  return nullptr;
}

std::string utf8(const wchar_t* w) {
  const int n = WideCharToMultiByte(CP_UTF8, 0, w, -1, nullptr, 0, nullptr, nullptr);
  std::string out(n > 0 ? n - 1 : 0, '\0');
  if (n > 1) WideCharToMultiByte(CP_UTF8, 0, w, -1, out.data(), n, nullptr, nullptr);
  return out;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc < 3) return 2;
  const std::wstring cmd = argv[1];
  if (cmd == L"gone") {
    if (argc < 4) return 2;
    HANDLE p = OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(_wtoi(argv[2])));
    const bool gone = p == nullptr || WaitForSingleObject(p, static_cast<DWORD>(_wtoi(argv[3])) * 1000) == WAIT_OBJECT_0;
    if (p != nullptr) CloseHandle(p);
    std::printf("%s\n", gone ? "gone" : "running");
    return gone ? 0 : 1;
  }
  const wchar_t* title = argv[2];
  const int seconds = argc > 3 ? _wtoi(argv[3]) : 0;
  HWND w = find(title, cmd == L"answer", cmd == L"wait" || cmd == L"answer" ? seconds : 0);
  if (w == nullptr) {
    std::printf("missing\n");
    return 1;
  }
  if (cmd == L"wait") {
    std::printf("found\n");
  } else if (cmd == L"shrink") {
    SetWindowPos(w, nullptr, 0, 0, 100, 100, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
    RECT r{};
    GetWindowRect(w, &r);
    std::printf("%ld %ld\n", r.right - r.left, r.bottom - r.top);
  } else if (cmd == L"close") {
    PostMessageW(w, WM_CLOSE, 0, 0);
    std::printf("closed\n");
  } else if (cmd == L"answer") {
    wchar_t text[2048] = L"";
    // The message box's text is its static control 0xFFFF.
    GetDlgItemTextW(w, 0xFFFF, text, 2048);
    std::printf("%s\n", utf8(text).c_str());
    PostMessageW(w, WM_COMMAND, IDOK, 0);
  } else {
    return 2;
  }
  std::fflush(stdout);
  return 0;
}
