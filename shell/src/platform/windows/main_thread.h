// Tasks for the program's main (window) thread: a message-only window of that thread runs each
// task posted to it, from any thread, in order, whenever that thread's message loop runs (modal
// dialogs' loops included). Create it on the main thread before the first post. It also keeps
// the main thread's repeating timers.
#pragma once

#include <windows.h>

#include <chrono>
#include <functional>
#include <map>

namespace tovana::platform {

class MainThreadTasks {
 public:
  MainThreadTasks();
  ~MainThreadTasks();
  MainThreadTasks(const MainThreadTasks&) = delete;
  MainThreadTasks& operator=(const MainThreadTasks&) = delete;

  // False when the task could not be queued (the window is gone); it is then dropped.
  bool post(std::function<void()> task);

  // Main thread only: runs `tick` on the main thread every `period` for as long as it returns
  // true (and this object lives). False when the timer could not be set; `tick` is then dropped.
  bool every(std::chrono::milliseconds period, std::function<bool()> tick);

 private:
  static LRESULT CALLBACK proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp);
  HWND hwnd_ = nullptr;
  std::map<UINT_PTR, std::function<bool()>> ticks_;
  UINT_PTR next_timer_ = 1;
};

}  // namespace tovana::platform
