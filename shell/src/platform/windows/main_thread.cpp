#include "platform/windows/main_thread.h"

#include <memory>

namespace tovana::platform {

namespace {

constexpr UINT kRunTask = WM_APP + 1;
constexpr const wchar_t* kClass = L"TovanaMainThreadTasks";

}  // namespace

MainThreadTasks::MainThreadTasks() {
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = &MainThreadTasks::proc;
  wc.hInstance = GetModuleHandleW(nullptr);
  wc.lpszClassName = kClass;
  RegisterClassExW(&wc);  // a second registration fails harmlessly
  hwnd_ = CreateWindowExW(0, kClass, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, wc.hInstance, nullptr);
}

MainThreadTasks::~MainThreadTasks() {
  if (hwnd_ == nullptr) return;
  // Tasks still queued are dropped with the window's messages.
  MSG msg;
  while (PeekMessageW(&msg, hwnd_, kRunTask, kRunTask, PM_REMOVE)) {
    delete reinterpret_cast<std::function<void()>*>(msg.lParam);
  }
  DestroyWindow(hwnd_);
}

bool MainThreadTasks::post(std::function<void()> task) {
  auto held = std::make_unique<std::function<void()>>(std::move(task));
  if (hwnd_ == nullptr || !PostMessageW(hwnd_, kRunTask, 0, reinterpret_cast<LPARAM>(held.get()))) return false;
  held.release();
  return true;
}

LRESULT CALLBACK MainThreadTasks::proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  if (msg == kRunTask) {
    std::unique_ptr<std::function<void()>> task(reinterpret_cast<std::function<void()>*>(lp));
    (*task)();
    return 0;
  }
  return DefWindowProcW(hwnd, msg, wp, lp);
}

}  // namespace tovana::platform
