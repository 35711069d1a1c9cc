// Opens an address (web or mail) outside the program, in the system's default handler.
// linux/gio_opener.h implements it on GIO.
//
// Windows form: ShellExecuteExW with the "open" verb and the address, SEE_MASK_NOASYNC.
#pragma once

#include <string>

#include "common/error.h"

namespace tovana::platform {

class Opener {
 public:
  virtual ~Opener() = default;
  virtual Status open_url(const std::string& url) = 0;
};

}  // namespace tovana::platform
