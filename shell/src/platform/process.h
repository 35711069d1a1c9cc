// Starting the program again (after an update): the running program is replaced by a fresh
// start of its own executable with the same arguments. linux/posix_process.h implements it.
//
// Windows form: CreateProcessW of GetModuleFileNameW's path with the original command line, then
// ExitProcess(0) once the new process exists.
#pragma once

#include "common/error.h"

namespace tovana::platform {

class ProcessControl {
 public:
  virtual ~ProcessControl() = default;
  // Does not return on success.
  virtual Status restart() = 0;
};

}  // namespace tovana::platform
