// A database file and its companions on disk ("-wal", "-shm", "-journal"): removing them together,
// and telling whether the file alone is the whole database.
#pragma once

#include <string>

namespace tovana::storage {

// Removes the file and its companions; missing ones are fine, failures are ignored.
void removeDatabaseFiles(const std::string& path);
// True when the database's "-wal" beside it is non-empty: the file alone is then not the whole
// database and must not be copied or renamed into place.
bool walHoldsFrames(const std::string& databasePath);

}  // namespace tovana::storage
