// Native dialogs: save and open file choosers with filters, a message box and a yes/no question.
// Every call is asynchronous: it returns at once and calls its completion on the main thread
// when the user has answered, exactly once. linux/gtk_dialogs.h implements it on GTK 3.
//
// Windows form: IFileSaveDialog / IFileOpenDialog (FOS_OVERWRITEPROMPT off, the caller confirms;
// FOS_ALLOWMULTISELECT, FOS_PICKFOLDERS) with SetFileTypes from the filters, shown modal to the
// window from a posted task so the message loop keeps running; MessageBoxW with MB_OK and
// MB_YESNO for the other two.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tovana::platform {

struct FileFilter {
  std::string name;
  std::vector<std::string> extensions;  // without the dot: "xlsx"
};

struct SaveRequest {
  std::string title;
  std::string default_path;  // a file name, or a path whose folder the dialog opens in
  std::vector<FileFilter> filters;
};

struct SaveChoice {
  std::string path;
  int filter = -1;  // index of the filter selected when the user accepted, -1 for none
};

struct OpenRequest {
  std::string title;
  std::string default_path;
  bool multiple = false;
  bool directory = false;
  std::vector<FileFilter> filters;
};

class Dialogs {
 public:
  virtual ~Dialogs() = default;
  // The chosen path, or nothing when cancelled. The dialog itself does not confirm overwriting.
  virtual void save(const SaveRequest& request, std::function<void(std::optional<SaveChoice>)> done) = 0;
  // The chosen paths; empty when cancelled.
  virtual void open(const OpenRequest& request, std::function<void(std::vector<std::string>)> done) = 0;
  virtual void message(const std::string& title, const std::string& text, std::function<void()> done) = 0;
  virtual void ask(const std::string& title, const std::string& text, std::function<void(bool)> done) = 0;
};

}  // namespace tovana::platform
