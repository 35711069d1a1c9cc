/*
 * Runs work on the thread that created the object through a hidden message-only window. `post`
 * hands a heap-allocated task's pointer through PostMessageW, and the window procedure takes
 * ownership back and runs it. `every` sets a Win32 timer whose id keys the tick in ticks_. The
 * procedure finds the object through the window's user data, which the destructor clears before
 * destroying the window, so a late timer message finds no object.
 */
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
  if (hwnd_ != nullptr) SetWindowLongPtrW(hwnd_, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
}

MainThreadTasks::~MainThreadTasks() {
  if (hwnd_ == nullptr) return;
  // Tasks still queued are dropped with the window's messages.
  MSG msg;
  // Queued tasks live only as pointers inside messages, so each is freed here without running,
  // before DestroyWindow discards those messages.
  while (PeekMessageW(&msg, hwnd_, kRunTask, kRunTask, PM_REMOVE)) {
    delete reinterpret_cast<std::function<void()>*>(msg.lParam);
  }
  for (const auto& [id, tick] : ticks_) KillTimer(hwnd_, id);
  SetWindowLongPtrW(hwnd_, GWLP_USERDATA, 0);
  DestroyWindow(hwnd_);
}

bool MainThreadTasks::post(std::function<void()> task) {
  auto held = std::make_unique<std::function<void()>>(std::move(task));
  // If the post fails, the unique_ptr still owns the task and frees it; ownership passes to the
  // message only after success.
  if (hwnd_ == nullptr || !PostMessageW(hwnd_, kRunTask, 0, reinterpret_cast<LPARAM>(held.get()))) return false;
  held.release();
  return true;
}

bool MainThreadTasks::every(std::chrono::milliseconds period, std::function<bool()> tick) {
  if (hwnd_ == nullptr) return false;
  const UINT_PTR id = next_timer_++;
  if (SetTimer(hwnd_, id, static_cast<UINT>(period.count()), nullptr) == 0) return false;
  ticks_.emplace(id, std::move(tick));
  return true;
}

LRESULT CALLBACK MainThreadTasks::proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  if (msg == WM_TIMER) {
    auto* self = reinterpret_cast<MainThreadTasks*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    if (self == nullptr) return 0;
    // Taken out while it runs: a message loop inside the tick (a dialog's) must not run it again.
    auto found = self->ticks_.find(wp);
    if (found == self->ticks_.end()) return 0;
    std::function<bool()> tick = std::move(found->second);
    self->ticks_.erase(found);
    // A tick that returns false ends its timer; one that returns true goes back under the same id,
    // so the next WM_TIMER finds it.
    if (tick()) {
      self->ticks_.emplace(wp, std::move(tick));
    } else {
      KillTimer(hwnd, wp);
    }
    return 0;
  }
  if (msg == kRunTask) {
    // Takes back the ownership released in post, so the task is freed even if it throws.
    std::unique_ptr<std::function<void()>> task(reinterpret_cast<std::function<void()>*>(lp));
    (*task)();
    return 0;
  }
  return DefWindowProcW(hwnd, msg, wp, lp);
}

}  // namespace tovana::platform
