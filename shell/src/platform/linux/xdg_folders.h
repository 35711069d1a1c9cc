// Application folders on Linux after the XDG base-directory rules: data in $XDG_DATA_HOME (else
// ~/.local/share) joined with the application identifier, logs in $XDG_STATE_HOME (else
// ~/.local/state), the identifier and "logs"; the executable's folder from /proc/self/exe.
// A relative $XDG_* value is ignored, as the rules ask. The environment is read on every call.
#pragma once

#include <string>

#include "platform/app_folders.h"

namespace tovana::platform {

class XdgFolders : public AppFolders {
 public:
  explicit XdgFolders(std::string identifier) : identifier_(std::move(identifier)) {}

  Result<std::string> data_dir() const override;
  Result<std::string> log_dir() const override;
  Result<std::string> executable_dir() const override;

 private:
  std::string identifier_;
};

}  // namespace tovana::platform
