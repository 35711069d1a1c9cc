// Reading a backup with its password (inspection) and replacing the data directory's database and
// vault record with a backup's (restore): staged and checked before anything is replaced, the
// current files moved aside and put back on any failure, and recovery of a restore cut short.
#pragma once

#include <string>
#include <string_view>

#include "common/context.h"
#include "common/error.h"
#include "common/secure_bytes.h"
#include "storage/backup.h"
#include "storage/setup.h"
#include "storage/restore_files.h"
#include "storage/vault_record.h"

namespace tovana::storage {

class Vault;

// A backup opened with its password. The caller owns (and wipes) the key and the database bytes.
struct DecodedBackup {
  BackupHeader header;
  VaultEnvelope envelope;  // the backup's vault record, validated
  BackupManifest manifest;
  SecureBytes key;       // the 64-byte database key of the backup's workspace
  SecureBytes database;  // the database file, still page-encrypted under `key`
};

// Reads and checks the whole file; the first failed check is the result, and nothing decrypted
// outlives a failure.
Result<DecodedBackup> decodeBackup(std::string_view sourcePath, std::string_view password);

// Proves that the file and password fit and reports the backup's manifest. Takes no lock.
Result<BackupInfo> InspectBackup(std::string_view sourcePath, std::string_view password);

// The id of the earliest-created administrator whose password hash verifies, whatever the e-mail
// address; errInvalidCredentials when none does.
Result<std::string> AuthenticateAny(const Context& ctx, Store& store, std::string_view password);

// Replaces the workspace with the backup's and leaves it unlocked on the restored data. Works in
// every vault state; any failure after the current files were moved aside puts them back.
Result<BootstrapResponse> RestoreBackup(Vault& vault, const Context& ctx, std::string_view sourcePath,
                                        std::string_view password);


}  // namespace tovana::storage
