// Tasks for the program's main (window) thread: a message-only window of that thread runs each
// task posted to it, from any thread, in order, whenever that thread's message loop runs (modal
// dialogs' loops included). Create it on the main thread before the first post.
#pragma once

#include <windows.h>

#include <functional>

namespace tovana::platform {

class MainThreadTasks {
 public:
  MainThreadTasks();
  ~MainThreadTasks();
  MainThreadTasks(const MainThreadTasks&) = delete;
  MainThreadTasks& operator=(const MainThreadTasks&) = delete;

  // False when the task could not be queued (the window is gone); it is then dropped.
  bool post(std::function<void()> task);

 private:
  static LRESULT CALLBACK proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp);
  HWND hwnd_ = nullptr;
};

}  // namespace tovana::platform
