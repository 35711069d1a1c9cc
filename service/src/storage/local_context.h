// The ids to which every domain row belongs: the first local profile and its first administrator
// (both by creation time). Every change is attributed to that administrator, whoever unlocked.
#pragma once

#include <string>

#include "common/context.h"
#include "common/error.h"

namespace tovana::storage {

class Store;

struct LocalContext {
  std::string profileID;
  std::string adminID;
};

// Reads the local context of an open, set-up store.
Result<LocalContext> loadLocalContext(const Context& ctx, Store& store);

}  // namespace tovana::storage
