// Where the desktop program keeps things: its private data folder (handed to the local service),
// its log folder and the folder of its own executable (where the service program ships). Each
// answer is resolved anew on every call; nothing is created here.
//
// Windows form: data = FOLDERID_RoamingAppData joined with the application identifier, logs =
// FOLDERID_LocalAppData, the identifier and "logs" (both through SHGetKnownFolderPath), the
// executable's folder from GetModuleFileNameW; the service program carries the suffix ".exe".
#pragma once

#include <string>

#include "common/error.h"

namespace tovana::platform {

// Appended to a program's name to make its file name.
#ifdef _WIN32
inline constexpr const char* kProgramSuffix = ".exe";
#else
inline constexpr const char* kProgramSuffix = "";
#endif

class AppFolders {
 public:
  virtual ~AppFolders() = default;
  // The roaming application-data folder joined with the application identifier.
  virtual Result<std::string> data_dir() const = 0;
  // The local application-data folder, the application identifier and "logs".
  virtual Result<std::string> log_dir() const = 0;
  // The folder that holds the running program's executable.
  virtual Result<std::string> executable_dir() const = 0;
};

}  // namespace tovana::platform
