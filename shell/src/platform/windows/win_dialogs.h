// Native dialogs on Windows: IFileSaveDialog and IFileOpenDialog (file-system paths only, the
// overwrite prompt off: the caller confirms), MessageBoxW for the message and the yes/no question.
// Each is shown modal to the owner window from a task posted to the main thread, so the call
// returns at once and its completion runs on the main thread. COM must be initialised there.
#pragma once

#include <windows.h>

#include "platform/dialogs.h"
#include "platform/windows/main_thread.h"

namespace tovana::platform {

// The file-type pattern of a filter: "*.xlsx;*.xls", "*" for everything.
std::wstring filter_pattern(const FileFilter& f);

class WinDialogs final : public Dialogs {
 public:
  WinDialogs(HWND owner, MainThreadTasks& tasks) : owner_(owner), tasks_(tasks) {}
  void save(const SaveRequest& request, std::function<void(std::optional<SaveChoice>)> done) override;
  void open(const OpenRequest& request, std::function<void(std::vector<std::string>)> done) override;
  void message(const std::string& title, const std::string& text, std::function<void()> done) override;
  void ask(const std::string& title, const std::string& text, std::function<void(bool)> done) override;

 private:
  HWND owner_;
  MainThreadTasks& tasks_;
};

}  // namespace tovana::platform
