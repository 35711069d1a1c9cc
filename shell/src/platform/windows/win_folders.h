// The program's folders on Windows: data in the roaming application-data folder joined with the
// identifier, logs in the local application-data folder, the identifier and "logs" (both asked of
// SHGetKnownFolderPath, so a redirected profile is followed), and the executable's folder.
#pragma once

#include <string>

#include "platform/app_folders.h"

namespace tovana::platform {

// The running program's full path (GetModuleFileNameW, however long).
Result<std::string> module_path();
// The local application-data folder joined with `identifier` (the web view's data lives under it).
Result<std::string> local_app_dir(const std::string& identifier);

class WinFolders : public AppFolders {
 public:
  explicit WinFolders(std::string identifier) : identifier_(std::move(identifier)) {}
  Result<std::string> data_dir() const override;
  Result<std::string> log_dir() const override;
  Result<std::string> executable_dir() const override;

 private:
  std::string identifier_;
};

}  // namespace tovana::platform
