// Starting the program again on Linux: exec of /proc/self/exe with the original arguments.
#pragma once

#include <string>
#include <vector>

#include "platform/process.h"

namespace tovana::platform {

class PosixProcess final : public ProcessControl {
 public:
  PosixProcess(int argc, char** argv) : args_(argv, argv + argc) {}
  Status restart() override;

 private:
  std::vector<std::string> args_;
};

}  // namespace tovana::platform
