// The one-time move of an older installation's plain database into a new encrypted workspace, and
// the overwrite-then-delete that destroys the plain file and its companions afterwards.
#pragma once

#include <string>
#include <string_view>

#include "common/context.h"
#include "common/error.h"
#include "storage/setup.h"

namespace tovana::storage {

class Vault;

inline constexpr const char* kMigrationIdempotencyKey = "phase0-encrypted-migration";

// Builds the encrypted workspace from the legacy file's set-up (its first administrator's name and
// address, this password), carries the cloud profiles over, commits the new database and vault
// record, opens and checks the new workspace and only then destroys the legacy file and its
// companions. A failed sign-in is errInvalidCredentials itself.
Result<BootstrapResponse> MigrateLegacy(Vault& vault, const Context& ctx, std::string_view email,
                                        std::string_view password);

// Overwrites a regular file with zeros over its whole size, syncs it and deletes it. A missing
// file is success; a link is deleted without touching what it points to.
Status secureRemove(const std::string& path);

}  // namespace tovana::storage
