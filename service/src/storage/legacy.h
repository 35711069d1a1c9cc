// The one-time move of an older installation's plain database into a new encrypted workspace, and
// the overwrite-then-delete that destroys the plain file and its companions afterwards.
#pragma once

#include <string>

#include "common/error.h"

namespace tovana::storage {

// Overwrites a regular file with zeros over its whole size, syncs it and deletes it. A missing
// file is success; a link is deleted without touching what it points to.
Status secureRemove(const std::string& path);

}  // namespace tovana::storage
