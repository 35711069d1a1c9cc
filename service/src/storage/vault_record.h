// The vault record "tovana-vault.json": everything needed to derive the workspace database key
// except the administrator's password. Its JSON codec (lenient reading, strict validation), the
// Argon2id key derivation, a fresh record for a new workspace, and the record file's reading and
// never-half-written writing.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/secure_bytes.h"
#include "common/timefmt.h"
#include "storage/store.h"

namespace tovana::storage {

extern const Sentinel errEnvelopeInvalid;  // "desktop vault envelope is invalid"

inline constexpr const char* kVaultRecordName = "tovana-vault.json";

// The vault record: everything needed to derive the key except the password.
struct VaultEnvelope {
  int64_t version = 1;
  std::string database = kWorkspaceDatabaseName;
  std::string kdf = "argon2id";
  std::string salt;  // 32 bytes, standard Base64 without padding
  uint32_t memoryKiB = 65536;
  uint32_t iterations = 3;
  uint8_t parallelism = 4;
  std::string createdAt;
  std::string migratedAt;  // omitted when empty
};

// Members in record order ("migrated_at" only when set).
nlohmann::ordered_json toJSON(const VaultEnvelope& e);
// Reads a record object: member names match without regard to letter case, unknown members are
// ignored, a value of the wrong type or out of its member's range fails. Not validated.
Result<VaultEnvelope> envelopeFromJSON(const nlohmann::json& j);
Result<VaultEnvelope> parseEnvelope(std::string_view text);
// errEnvelopeInvalid unless every member holds an accepted value.
Status validateEnvelope(const VaultEnvelope& e);
// The 64-byte database key: Argon2id with the record's costs over the untrimmed password.
Result<SecureBytes> deriveVaultKey(std::string_view password, const VaultEnvelope& e);

struct NewEnvelope {
  VaultEnvelope envelope;
  SecureBytes key;
};
// A fresh record (new salt, default costs, created_at = now) and its key.
Result<NewEnvelope> newVaultEnvelope(std::string_view password, Instant now);

// Two-space-indented JSON and a line feed, written so that it is never seen half-written.
Status writeJSONAtomic(const std::string& path, const nlohmann::ordered_json& value, unsigned mode);

// The validated record in the file at `path`.
Result<VaultEnvelope> readVaultRecord(const std::string& path);
// Writes the record to `path` atomically with mode 0600.
Status writeVaultRecord(const std::string& path, const VaultEnvelope& e);

}  // namespace tovana::storage
