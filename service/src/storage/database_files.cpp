/*
 * Removes a database file together with its companions, and tells from the "-wal" file's size
 * whether that log holds frames.
 */
#include "storage/database_files.h"

#include "common/files.h"
#include "common/os.h"

namespace tovana::storage {

void removeDatabaseFiles(const std::string& path) {
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) (void)removeFile(path + suffix);
}

bool walHoldsFrames(const std::string& databasePath) {
  auto size = os::entrySize(databasePath + "-wal");
  return size && *size > 0;
}

}  // namespace tovana::storage
