// Reading a backup with its password (inspection) and replacing the data directory's database and
// vault record with a backup's (restore): staged and checked before anything is replaced, the
// current files moved aside and put back on any failure, and recovery of a restore cut short.
#pragma once

#include <string>

#include "common/error.h"

namespace tovana::storage {

inline constexpr const char* kRollbackSuffix = ".rollback";

// Puts a data directory left by an interrupted restore back as it was before that restore: where
// ".rollback" files exist and the final database or vault record is missing, the rollback files
// are moved back over whatever stands under the final names. Where both final files exist the
// restore had committed and nothing is done. The vault runs this once it holds its directory.
Status recoverInterruptedRestore(const std::string& dataDir);

}  // namespace tovana::storage
