#include "storage/database_files.h"

#include <sys/stat.h>

#include "common/files.h"

namespace tovana::storage {

void removeDatabaseFiles(const std::string& path) {
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) (void)removeFile(path + suffix);
}

bool walHoldsFrames(const std::string& databasePath) {
  struct stat st;
  return lstat((databasePath + "-wal").c_str(), &st) == 0 && st.st_size > 0;
}

}  // namespace tovana::storage
