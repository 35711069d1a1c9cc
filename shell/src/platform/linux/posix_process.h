// Starting the program again on Linux: exec of the program's path with the original arguments.
// The path is read from /proc/self/exe at start: after an update has put a new program in its
// place, /proc/self/exe still names the old one.
#pragma once

#include <string>
#include <vector>

#include "platform/process.h"

namespace tovana::platform {

class PosixProcess final : public ProcessControl {
 public:
  PosixProcess(int argc, char** argv);
  Status restart() override;

 private:
  std::vector<std::string> args_;
  std::string path_;
};

}  // namespace tovana::platform
