// Starting the program again on Windows: a new process of the program's own path (read at start)
// with its original command line, then the end of this one.
#pragma once

#include <string>

#include "platform/process.h"

namespace tovana::platform {

class WinProcess final : public ProcessControl {
 public:
  WinProcess();
  Status restart() override;

 private:
  std::wstring path_;
  std::wstring command_line_;
};

}  // namespace tovana::platform
