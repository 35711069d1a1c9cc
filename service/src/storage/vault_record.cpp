/*
 * Reads, checks and writes the vault record and derives the database key from it. Reading goes
 * from the file's text (capped by kMaxRecordBytes) to a JSON tree, then to a VaultEnvelope, then
 * through validateEnvelope. The decoder accepts any set of members, while validation accepts only
 * fixed values and bounded costs. deriveVaultKey validates again before Argon2id sees the decoded
 * salt. newVaultEnvelope wraps a fresh random salt in a default record and derives its key through
 * that same path. Writing serialises the envelope in record order and replaces the file
 * atomically.
 */
#include "storage/vault_record.h"

#include <argon2.h>
#include <nlohmann/json.hpp>

#include "common/files.h"
#include "common/ids.h"
#include "common/text.h"
#include "storage/passwords.h"

namespace tovana::storage {

const Sentinel errEnvelopeInvalid{"desktop vault envelope is invalid"};

namespace {

constexpr size_t kSaltBytes = 32;
// Size limit handed to readFile for the record's text: 1 << 20 = 1,048,576 bytes.
constexpr size_t kMaxRecordBytes = 1 << 20;

}  // namespace

nlohmann::ordered_json toJSON(const VaultEnvelope& e) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["version"] = e.version;
  j["database"] = e.database;
  j["kdf"] = e.kdf;
  j["salt"] = e.salt;
  j["memory_kib"] = e.memoryKiB;
  j["iterations"] = e.iterations;
  j["parallelism"] = e.parallelism;
  j["created_at"] = e.createdAt;
  if (!e.migratedAt.empty()) j["migrated_at"] = e.migratedAt;
  return j;
}

Result<VaultEnvelope> envelopeFromJSON(const nlohmann::json& j) {
  if (!j.is_object()) return Error("decode desktop vault envelope: not a JSON object");
  VaultEnvelope e;
  // Start from zeros and empty text rather than the struct's defaults, so a member missing from
  // the file fails validateEnvelope instead of quietly taking a default cost.
  e.version = 0;
  e.database.clear();
  e.kdf.clear();
  e.memoryKiB = 0;
  e.iterations = 0;
  e.parallelism = 0;
  auto unsignedIn = [](const nlohmann::json& v, uint64_t max, const std::string& key) -> Result<uint64_t> {
    if (!v.is_number_integer()) return errorf("decode desktop vault envelope: {} is not an integer", key);
    // A negative integer is an integer but not unsigned, so -1 fails as out of range instead of
    // wrapping; parallelism 256 also fails, since it exceeds UINT8_MAX.
    if (!v.is_number_unsigned() || v.get<uint64_t>() > max) {
      return errorf("decode desktop vault envelope: {} is out of range", key);
    }
    return v.get<uint64_t>();
  };
  auto text = [](const nlohmann::json& v, std::string& out, const std::string& key) -> Status {
    if (!v.is_string()) return errorf("decode desktop vault envelope: {} is not text", key);
    out = v.get<std::string>();
    return {};
  };
  // Members in document order, names without regard to letter case; a later duplicate wins.
  for (auto it = j.begin(); it != j.end(); ++it) {
    const std::string& key = it.key();
    const nlohmann::json& v = it.value();
    // A null member leaves its field as it was: zero, empty, or the value of an earlier duplicate.
    if (v.is_null()) continue;
    if (equalFold(key, "version")) {
      if (!v.is_number_integer()) return Error("decode desktop vault envelope: version is not an integer");
      // Version is signed, so a negative value passes here and fails later in validateEnvelope;
      // only an unsigned value above INT64_MAX is refused, because get<int64_t> cannot hold it.
      if (v.is_number_unsigned() && v.get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) {
        return Error("decode desktop vault envelope: version is out of range");
      }
      e.version = v.get<int64_t>();
    } else if (equalFold(key, "database")) {
      TOVANA_TRY(text(v, e.database, key));
    } else if (equalFold(key, "kdf")) {
      TOVANA_TRY(text(v, e.kdf, key));
    } else if (equalFold(key, "salt")) {
      TOVANA_TRY(text(v, e.salt, key));
    } else if (equalFold(key, "memory_kib")) {
      TOVANA_ASSIGN(uint64_t n, unsignedIn(v, UINT32_MAX, key));
      e.memoryKiB = static_cast<uint32_t>(n);
    } else if (equalFold(key, "iterations")) {
      TOVANA_ASSIGN(uint64_t n, unsignedIn(v, UINT32_MAX, key));
      e.iterations = static_cast<uint32_t>(n);
    } else if (equalFold(key, "parallelism")) {
      TOVANA_ASSIGN(uint64_t n, unsignedIn(v, UINT8_MAX, key));
      e.parallelism = static_cast<uint8_t>(n);
    } else if (equalFold(key, "created_at")) {
      TOVANA_TRY(text(v, e.createdAt, key));
    } else if (equalFold(key, "migrated_at")) {
      TOVANA_TRY(text(v, e.migratedAt, key));
    }
  }
  return e;
}

Result<VaultEnvelope> parseEnvelope(std::string_view text) {
  nlohmann::ordered_json j;
  try {
    j = nlohmann::ordered_json::parse(text);
  } catch (const std::exception& ex) {
    return Error(fmt::format("decode desktop vault envelope: {}", ex.what()));
  }
  return envelopeFromJSON(j);
}

Status validateEnvelope(const VaultEnvelope& e) {
  // Accepted costs are memory 32768 to 1048576 KiB, iterations 2 to 10 and parallelism 1 to 16;
  // the struct defaults of 65536, 3 and 4 fall inside.
  if (e.version != 1 || e.kdf != "argon2id" || e.database != kWorkspaceDatabaseName) return errEnvelopeInvalid;
  if (e.memoryKiB < 32768 || e.memoryKiB > 1048576) return errEnvelopeInvalid;
  if (e.iterations < 2 || e.iterations > 10) return errEnvelopeInvalid;
  if (e.parallelism < 1 || e.parallelism > 16) return errEnvelopeInvalid;
  std::string salt;
  // The salt must decode as unpadded Base64 to exactly 32 bytes; the decoded copy is wiped whether
  // it passes or not.
  bool ok = base64RawDecode(e.salt, salt) && salt.size() == kSaltBytes;
  zeroBytes(salt);
  if (!ok) return errEnvelopeInvalid;
  return {};
}

Result<SecureBytes> deriveVaultKey(std::string_view password, const VaultEnvelope& e) {
  // Argon2 never runs with unchecked costs; a record asking for more than 1 GiB of memory stops
  // here.
  TOVANA_TRY(validateEnvelope(e));
  std::string salt;
  if (!base64RawDecode(e.salt, salt) || salt.size() != kSaltBytes) {
    zeroBytes(salt);
    return errEnvelopeInvalid;
  }
  SecureBytes key(kDatabaseKeySize);
  int rc = argon2idGated(e.iterations, e.memoryKiB, e.parallelism, password, salt.data(), salt.size(), key.data(),
                         key.size());
  zeroBytes(salt);
  if (rc != ARGON2_OK) return errorf("derive desktop vault key: {}", argon2_error_message(rc));
  return key;
}

Result<NewEnvelope> newVaultEnvelope(std::string_view password, Instant now) {
  // Counts code points, not bytes: twelve two-byte UTF-8 letters pass, while eleven ASCII
  // characters fail.
  if (codePointCount(password) < 12) return Error("administrator password must contain at least 12 characters");
  uint8_t raw[kSaltBytes];
  if (auto r = randomBytes(raw, sizeof raw); !r.ok()) return r.error().wrap("generate desktop vault salt");
  NewEnvelope out;
  out.envelope.salt = base64RawEncode(raw, sizeof raw);
  zeroBytes(raw, sizeof raw);
  out.envelope.createdAt = formatTimestamp(now);
  // The key comes from the finished envelope through deriveVaultKey, the same function a later
  // unlock calls, so the stored salt and costs reproduce it.
  TOVANA_ASSIGN(out.key, deriveVaultKey(password, out.envelope));
  return out;
}

Status writeJSONAtomic(const std::string& path, const nlohmann::ordered_json& value, unsigned mode) {
  std::string text;
  try {
    text = value.dump(2) + "\n";
  } catch (const std::exception& e) {
    return Error(e.what()).wrap("encode desktop vault envelope");
  }
  // writeFileAtomic fsyncs the file before the rename and the directory after it. Its failures
  // name the step: up to the rename the new file was never in place ("write"), from the rename on
  // it is the commit.
  Status s = writeFileAtomic(path, text, mode);
  if (s.ok()) return s;
  return s.error().wrap(s.error().is(errNotReplaced) ? "write desktop vault envelope" : "commit desktop vault envelope");
}

Result<VaultEnvelope> readVaultRecord(const std::string& path) {
  TOVANA_ASSIGN(std::string text, readFile(path, kMaxRecordBytes));
  TOVANA_ASSIGN(VaultEnvelope e, parseEnvelope(text));
  // Validated here, so a caller never gets a record that deriveVaultKey would refuse.
  TOVANA_TRY(validateEnvelope(e));
  return e;
}

Status writeVaultRecord(const std::string& path, const VaultEnvelope& e) {
  return writeJSONAtomic(path, toJSON(e), 0600);
}

}  // namespace tovana::storage
