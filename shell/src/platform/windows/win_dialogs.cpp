/*
 * Shows the native save and open dialogs and message boxes for the Dialogs interface. Each public
 * method copies its arguments into a task posted on tasks_ and returns at once. The task creates
 * the dialog, sets its options, and passes it to prepare for the filters, title and starting
 * place. It then shows the dialog modal to owner_ and hands the outcome to the completion. Paths
 * come back in UTF-8 through item_path.
 */
#include "platform/windows/win_dialogs.h"

#include <shlobj.h>
#include <shobjidl.h>

#include "platform/windows/com_ptr.h"
#include "platform/windows/wide_text.h"

namespace tovana::platform {

namespace {

// Returns an empty string when the item has no file-system path. The shell-allocated name is freed
// whether or not the call succeeded.
std::string item_path(IShellItem* item) {
  wchar_t* name = nullptr;
  std::string out;
  if (SUCCEEDED(item->GetDisplayName(SIGDN_FILESYSPATH, &name)) && name != nullptr) out = to_utf8(name);
  if (name != nullptr) CoTaskMemFree(name);
  return out;
}

// Sets the filters, the title and the folder and name to start in; common to both dialogs.
void prepare(IFileDialog* d, const std::string& title, const std::string& default_path,
             const std::vector<FileFilter>& filters, bool save) {
  // Both vectors are filled before specs is built, because growth could move the strings. This
  // keeps the pointers in specs valid until SetFileTypes has used them.
  std::vector<std::wstring> names, patterns;
  for (const auto& f : filters) {
    names.push_back(to_wide(f.name));
    patterns.push_back(filter_pattern(f));
  }
  std::vector<COMDLG_FILTERSPEC> specs;
  for (size_t i = 0; i < filters.size(); ++i) specs.push_back({names[i].c_str(), patterns[i].c_str()});
  if (!specs.empty()) d->SetFileTypes(static_cast<UINT>(specs.size()), specs.data());
  // Only a save dialog gets a default extension, taken from the first filter's first extension,
  // and never "*". For example, a first filter of {"xlsx","xls"} makes a typed name without an
  // extension end in .xlsx.
  if (save && !filters.empty() && !filters[0].extensions.empty() && filters[0].extensions[0] != "*") {
    d->SetDefaultExtension(to_wide(filters[0].extensions[0]).c_str());
  }
  if (!title.empty()) d->SetTitle(to_wide(title).c_str());
  if (default_path.empty()) return;
  const std::wstring path = to_wide(default_path);
  const size_t cut = path.find_last_of(L"\\/");
  // Only a drive-letter path counts as absolute. For "C:\a\b.xlsx", the folder "C:\a\" becomes the
  // starting folder and a save dialog is offered "b.xlsx". Any other path is used whole, and only
  // as the save file name.
  const bool absolute = path.size() > 2 && path[1] == L':';
  if (absolute && cut != std::wstring::npos) {
    Com<IShellItem> folder;
    if (SUCCEEDED(SHCreateItemFromParsingName(path.substr(0, cut + 1).c_str(), nullptr, IID_PPV_ARGS(folder.put())))) {
      d->SetFolder(folder.get());
    }
    if (save) d->SetFileName(path.substr(cut + 1).c_str());
  } else if (save) {
    d->SetFileName(path.c_str());
  }
}

}  // namespace

std::wstring filter_pattern(const FileFilter& f) {
  std::wstring out;
  for (const auto& ext : f.extensions) {
    if (!out.empty()) out += L";";
    out += ext == "*" ? L"*" : L"*." + to_wide(ext);  // Windows compares names without case
  }
  return out.empty() ? L"*" : out;
}

void WinDialogs::save(const SaveRequest& request, std::function<void(std::optional<SaveChoice>)> done) {
  tasks_.post([owner = owner_, request, done = std::move(done)] {
    Com<IFileSaveDialog> d;
    if (FAILED(CoCreateInstance(CLSID_FileSaveDialog, nullptr, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(d.put())))) {
      done(std::nullopt);
      return;
    }
    FILEOPENDIALOGOPTIONS opts = 0;
    d->GetOptions(&opts);
    d->SetOptions((opts | FOS_FORCEFILESYSTEM | FOS_NOCHANGEDIR) & ~FOS_OVERWRITEPROMPT);
    prepare(d.get(), request.title, request.default_path, request.filters, true);
    Com<IShellItem> item;
    if (FAILED(d->Show(owner)) || FAILED(d->GetResult(item.put()))) {
      done(std::nullopt);  // cancelled (HRESULT_FROM_WIN32(ERROR_CANCELLED)) or failed
      return;
    }
    SaveChoice choice;
    choice.path = item_path(item.get());
    UINT index = 0;
    // The dialog's type index is one-based, so index 1 becomes filter 0. An index of 0 leaves
    // choice.filter as constructed.
    if (!request.filters.empty() && SUCCEEDED(d->GetFileTypeIndex(&index)) && index >= 1) {
      choice.filter = static_cast<int>(index) - 1;
    }
    if (choice.path.empty()) {
      done(std::nullopt);
      return;
    }
    done(std::move(choice));
  });
}

void WinDialogs::open(const OpenRequest& request, std::function<void(std::vector<std::string>)> done) {
  tasks_.post([owner = owner_, request, done = std::move(done)] {
    std::vector<std::string> out;
    Com<IFileOpenDialog> d;
    if (FAILED(CoCreateInstance(CLSID_FileOpenDialog, nullptr, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(d.put())))) {
      done(out);
      return;
    }
    FILEOPENDIALOGOPTIONS opts = 0;
    d->GetOptions(&opts);
    opts |= FOS_FORCEFILESYSTEM | FOS_NOCHANGEDIR | FOS_PATHMUSTEXIST;
    if (request.multiple) opts |= FOS_ALLOWMULTISELECT;
    if (request.directory) opts |= FOS_PICKFOLDERS;
    else opts |= FOS_FILEMUSTEXIST;
    d->SetOptions(opts);
    // Picking folders takes no filters, so the file types are never set in that case.
    prepare(d.get(), request.title, request.default_path, request.directory ? std::vector<FileFilter>{} : request.filters,
            false);
    Com<IShellItemArray> items;
    if (SUCCEEDED(d->Show(owner)) && SUCCEEDED(d->GetResults(items.put()))) {
      DWORD n = 0;
      items->GetCount(&n);
      for (DWORD i = 0; i < n; ++i) {
        Com<IShellItem> item;
        if (SUCCEEDED(items->GetItemAt(i, item.put()))) {
          std::string p = item_path(item.get());
          if (!p.empty()) out.push_back(std::move(p));
        }
      }
    }
    done(std::move(out));
  });
}

void WinDialogs::message(const std::string& title, const std::string& text, std::function<void()> done) {
  tasks_.post([owner = owner_, title, text, done = std::move(done)] {
    MessageBoxW(owner, to_wide(text).c_str(), to_wide(title).c_str(), MB_OK | MB_ICONINFORMATION);
    done();
  });
}

void WinDialogs::ask(const std::string& title, const std::string& text, std::function<void(bool)> done) {
  tasks_.post([owner = owner_, title, text, done = std::move(done)] {
    const int answer = MessageBoxW(owner, to_wide(text).c_str(), to_wide(title).c_str(), MB_YESNO | MB_ICONQUESTION);
    done(answer == IDYES);
  });
}

}  // namespace tovana::platform
