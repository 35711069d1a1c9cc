// The process's own hardening, and starting the program again (after an update): the running program is replaced by a fresh
// start of its own executable with the same arguments. linux/posix_process.h implements it.
//
// Windows form: CreateProcessW of GetModuleFileNameW's path with the original command line, then
// ExitProcess(0) once the new process exists. Hardening there: no fault dialog and no
// Windows Error Reporting dump of the process (it holds the register in memory).
#pragma once

#include "common/error.h"

namespace tovana::platform {

// Before any thread or library of the window exists: no crash dump or core file of the program
// or the processes it starts, and no variable of the starting environment turns on the web
// engine's inspector or the toolkit's debugging. Ends the program when that cannot be done.
void harden_process();

class ProcessControl {
 public:
  virtual ~ProcessControl() = default;
  // Does not return on success.
  virtual Status restart() = 0;
};

}  // namespace tovana::platform
