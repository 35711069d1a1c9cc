#include "storage/backup.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>
#include <sodium.h>

#include <cstring>


#include "common/files.h"
#include "common/ids.h"
#include "common/text.h"
#include "storage/database_files.h"
#include "storage/vault_access.h"
#include "storage/vault_state.h"

namespace tovana::storage {

namespace {

// Fixed forever: every backup ever written is sealed under a key derived with this label.
constexpr char kBackupKeyLabel[] = "tovana-desktop-backup-v1";
static_assert(sizeof(kBackupKeyLabel) - 1 == 24, "the backup key label is exactly 24 bytes");

const char* const kInvalidFile = "the backup file is invalid";
const char* const kBadManifest = "the backup manifest is invalid";
const char* const kBadChecksum = "the backup database checksum is invalid";

void putBE32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

uint32_t getBE32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

// Member lookup as a record decoder does it: an exact name first, else any ASCII letter case.
const nlohmann::json* jsonMember(const nlohmann::json& obj, std::string_view name) {
  if (auto it = obj.find(name); it != obj.end()) return &*it;
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (asciiLower(it.key()) == name) return &it.value();
  }
  return nullptr;
}

void ensureSodium() {
  static const int once = sodium_init();
  (void)once;
}

std::string base64NoPad(const uint8_t* data, size_t n) {
  std::string out(sodium_base64_ENCODED_LEN(n, sodium_base64_VARIANT_ORIGINAL_NO_PADDING), '\0');
  sodium_bin2base64(out.data(), out.size(), data, n, sodium_base64_VARIANT_ORIGINAL_NO_PADDING);
  out.resize(std::strlen(out.c_str()));
  return out;
}

// Reads an integer member the way a strict record decoder does: absent or null is 0, any other
// non-integer is a decoding failure.
bool intMember(const nlohmann::json& obj, std::string_view name, int64_t& out) {
  const nlohmann::json* v = jsonMember(obj, name);
  out = 0;
  if (v == nullptr || v->is_null()) return true;
  if (v->is_number_integer()) {
    if (v->is_number_unsigned() && v->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) return false;
    out = v->get<int64_t>();
    return true;
  }
  return false;
}

bool textMember(const nlohmann::json& obj, std::string_view name, std::string& out) {
  const nlohmann::json* v = jsonMember(obj, name);
  out.clear();
  if (v == nullptr || v->is_null()) return true;
  if (!v->is_string()) return false;
  out = v->get<std::string>();
  return true;
}

Result<nlohmann::json> parseObject(const uint8_t* data, size_t n) {
  try {
    auto j = nlohmann::json::parse(data, data + n);
    if (!j.is_object()) return Error("not an object");
    return j;
  } catch (const std::exception&) {
    return Error("not JSON");
  }
}

}  // namespace

nlohmann::ordered_json backupInfoJSON(const BackupInfo& info) {
  nlohmann::ordered_json j;
  j["version"] = info.version;
  j["created_at"] = info.createdAt;
  j["schema_version"] = info.schemaVersion;
  return j;
}

SecureBytes separatedBackupKey(const SecureBytes& databaseKey) {
  SecureBytes out(kBackupKeySize);
  unsigned int len = 0;
  HMAC(EVP_sha256(), databaseKey.data(), static_cast<int>(databaseKey.size()),
       reinterpret_cast<const unsigned char*>(kBackupKeyLabel), sizeof(kBackupKeyLabel) - 1, out.data(), &len);
  return out;
}

std::string backupDestinationPath(std::string_view destination) {
  std::string path = trim(destination);
  if (path.empty()) return path;
  std::string_view ext;
  size_t dot = path.rfind('.');
  if (dot != std::string::npos && path.find_first_of("/\\", dot) == std::string::npos) {
    ext = std::string_view(path).substr(dot);
  }
  if (!equalFold(ext, kBackupExtension)) path += kBackupExtension;
  return path;
}

std::string sha256Hex(const uint8_t* data, size_t n) {
  uint8_t digest[SHA256_DIGEST_LENGTH];
  SHA256(data, n, digest);
  return hexEncode(digest, sizeof digest);
}

Result<SecureBytes> sealBackupFile(const nlohmann::ordered_json& envelope, const BackupManifest& manifest,
                                   const SecureBytes& backupKey, SecureBytes database) {
  ensureSodium();
  if (backupKey.size() != kBackupKeySize) return Error("invalid backup key");
  uint8_t nonce[kBackupNonceSize];
  TOVANA_TRY(randomBytes(nonce, sizeof nonce));

  nlohmann::ordered_json header;
  header["version"] = 1;
  header["envelope"] = envelope;
  header["nonce"] = base64NoPad(nonce, sizeof nonce);
  const std::string headerText = header.dump();

  nlohmann::ordered_json m;
  m["version"] = manifest.version;
  m["created_at"] = manifest.createdAt;
  m["schema_version"] = manifest.schemaVersion;
  m["database_sha256"] = manifest.databaseSHA256;
  const std::string manifestText = m.dump();

  SecureBytes plaintext(4 + manifestText.size() + database.size());
  putBE32(plaintext.data(), static_cast<uint32_t>(manifestText.size()));
  std::memcpy(plaintext.data() + 4, manifestText.data(), manifestText.size());
  if (!database.empty()) std::memcpy(plaintext.data() + 4 + manifestText.size(), database.data(), database.size());
  database.wipe();

  const size_t sealedAt = kBackupPrefixSize + headerText.size();
  SecureBytes file(sealedAt + plaintext.size() + kBackupTagSize);
  std::memcpy(file.data(), kBackupMagic.data(), kBackupMagic.size());
  putBE32(file.data() + kBackupMagic.size(), static_cast<uint32_t>(headerText.size()));
  std::memcpy(file.data() + kBackupPrefixSize, headerText.data(), headerText.size());
  unsigned long long sealedLen = 0;
  crypto_aead_xchacha20poly1305_ietf_encrypt(
      file.data() + sealedAt, &sealedLen, plaintext.data(), plaintext.size(),
      reinterpret_cast<const unsigned char*>(headerText.data()), headerText.size(), nullptr, nonce, backupKey.data());
  zeroBytes(nonce, sizeof nonce);
  return file;
}

Result<uint32_t> backupHeaderLength(const uint8_t* data, size_t len, uint64_t fileSize) {
  if (len < kBackupPrefixSize || std::memcmp(data, kBackupMagic.data(), kBackupMagic.size()) != 0) {
    return Error("this is not a Tovana backup");
  }
  const uint32_t h = getBE32(data + kBackupMagic.size());
  if (h < 2 || h > kMaxBackupHeaderSize || kBackupPrefixSize + h >= fileSize) return Error(kInvalidFile);
  return h;
}

Result<BackupHeader> readBackupHeader(const SecureBytes& file) {
  return readBackupHeader(file.data(), file.size(), file.size());
}

Result<BackupHeader> readBackupHeader(const uint8_t* data, size_t len, uint64_t fileSize) {
  TOVANA_ASSIGN(uint32_t h, backupHeaderLength(data, len, fileSize));
  if (len < kBackupPrefixSize + h) return Error(kInvalidFile);
  auto parsed = parseObject(data + kBackupPrefixSize, h);
  if (!parsed.ok()) return Error(kInvalidFile);
  BackupHeader out;
  const nlohmann::json& j = *parsed;
  if (!intMember(j, "version", out.version) || out.version != 1) return Error(kInvalidFile);
  if (!textMember(j, "nonce", out.nonce)) return Error(kInvalidFile);
  if (const nlohmann::json* env = jsonMember(j, "envelope"); env != nullptr && !env->is_null()) {
    if (!env->is_object()) return Error(kInvalidFile);
    out.envelope = *env;
  } else {
    out.envelope = nlohmann::json::object();
  }
  out.headerBytes.assign(reinterpret_cast<const char*>(data + kBackupPrefixSize), h);
  return out;
}

Result<OpenedBackup> openBackupPayload(const SecureBytes& file, const BackupHeader& header,
                                       const SecureBytes& databaseKey) {
  ensureSodium();
  SecureBytes backupKey = separatedBackupKey(databaseKey);

  uint8_t nonce[kBackupNonceSize + 8];
  size_t nonceLen = 0;
  if (sodium_base642bin(nonce, sizeof nonce, header.nonce.data(), header.nonce.size(), nullptr, &nonceLen, nullptr,
                        sodium_base64_VARIANT_ORIGINAL_NO_PADDING) != 0 ||
      nonceLen != kBackupNonceSize) {
    return Error(kInvalidFile);
  }

  const size_t sealedAt = kBackupPrefixSize + header.headerBytes.size();
  if (sealedAt >= file.size() || file.size() - sealedAt < kBackupTagSize) return Error(kBackupChanged);
  const size_t sealedLen = file.size() - sealedAt;
  SecureBytes plaintext(sealedLen - kBackupTagSize);
  unsigned long long plainLen = 0;
  const int rc = crypto_aead_xchacha20poly1305_ietf_decrypt(
      plaintext.data(), &plainLen, nullptr, file.data() + sealedAt, sealedLen,
      reinterpret_cast<const unsigned char*>(header.headerBytes.data()), header.headerBytes.size(), nonce,
      backupKey.data());
  zeroBytes(nonce, sizeof nonce);
  backupKey.wipe();
  if (rc != 0) return Error(kBackupChanged);

  if (plaintext.size() < 4) return Error(kInvalidFile);
  const uint32_t m = getBE32(plaintext.data());
  if (m < 2 || size_t{4} + m >= plaintext.size()) return Error(kInvalidFile);

  OpenedBackup out;
  {
    auto parsed = parseObject(plaintext.data() + 4, m);
    if (!parsed.ok()) return Error(kBadManifest);
    const nlohmann::json& j = *parsed;
    if (!intMember(j, "version", out.manifest.version) || !textMember(j, "created_at", out.manifest.createdAt) ||
        !intMember(j, "schema_version", out.manifest.schemaVersion) ||
        !textMember(j, "database_sha256", out.manifest.databaseSHA256)) {
      return Error(kBadManifest);
    }
  }

  // Shift the database bytes to the front in place: no second decrypted copy is ever made, and
  // truncating wipes the tail.
  const size_t dbLen = plaintext.size() - 4 - m;
  std::memmove(plaintext.data(), plaintext.data() + 4 + m, dbLen);
  plaintext.truncate(dbLen);
  out.database = std::move(plaintext);

  const std::string actual = sha256Hex(out.database.data(), out.database.size());
  const std::string expected = asciiLower(out.manifest.databaseSHA256);
  if (expected.size() != actual.size() || !constantTimeEqual(expected.data(), actual.data(), actual.size())) {
    out.database.wipe();
    return Error(kBadChecksum);
  }
  return out;
}

Result<BackupInfo> CreateBackup(Vault& v, const Context& ctx, std::string_view destination) {
  VaultAccess vault(v);
  std::unique_lock<VaultMutex> lock(vault.mutex());
  StorePtr store = vault.storeLocked();
  if (!store) return Error(errVaultLocked);

  const std::string dest = backupDestinationPath(destination);
  if (dest.empty()) return Error("backup destination is required");
  if (!makeDirs(parentDir(dest), 0700).ok()) return Error("the backup folder could not be prepared");

  TOVANA_ASSIGN(VaultEnvelope envelope, vault.readEnvelope());
  TOVANA_ASSIGN(int64_t schemaVersion, store->SchemaVersion(ctx));
  TOVANA_TRY(store->IntegrityCheck(ctx));
  // A checkpoint that left frames behind (busy pages) means the file alone is not the workspace.
  TOVANA_ASSIGN(bool checkpointed, store->checkpointComplete(ctx));

  SecureBytes key = store->encryptionKey().clone();
  const std::string storePath = store->path();
  const std::string databasePath = joinPath(vault.dataDir(), envelope.database);
  store.reset();
  // Running import jobs wait for the reopened store rather than end.
  if (auto closed = vault.closeStoreLocked(true); !closed.ok()) {
    (void)vault.closeStoreLocked();
    return closed.error();
  }

  // Reopened on every way out from here. The request's own context is not used: a caller that
  // gave up must not leave the workspace locked. A workspace that cannot be reopened has ended.
  auto reopen = [&]() -> bool {
    auto reopened = openExistingEncryptedStore(Context::background(), storePath, key);
    if (!reopened.ok()) {
      (void)vault.closeStoreLocked();
      return false;
    }
    vault.installStoreLocked(*reopened, true);
    return true;
  };
  auto snapshotUnreadable = [&]() -> Error {
    reopen();
    return Error("the encrypted workspace snapshot could not be read");
  };

  if (!checkpointed || walHoldsFrames(databasePath)) return snapshotUnreadable();
  auto database = readFileSecure(databasePath);
  if (!database.ok()) return snapshotUnreadable();

  BackupManifest manifest;
  manifest.createdAt = formatTimestamp(vault.now());
  manifest.schemaVersion = schemaVersion;
  manifest.databaseSHA256 = sha256Hex(database->data(), database->size());

  SecureBytes backupKey = separatedBackupKey(key);
  auto file = sealBackupFile(toJSON(envelope), manifest, backupKey, std::move(*database));
  backupKey.wipe();
  if (!file.ok()) {
    reopen();
    return file.error();
  }

  // The sealed file is complete in memory: the workspace is reopened and the vault's lock let go
  // before the destination is written, so a slow or stuck destination holds up no other request.
  const bool reopened = reopen();
  lock.unlock();
  const bool saved = writeFileAtomic(dest, file->view(), 0600).ok();
  file->wipe();
  if (!saved) return Error("the encrypted backup could not be saved");
  if (!reopened) return Error("the workspace backup was saved, but Tovana could not reopen the workspace");
  return BackupInfo{1, manifest.createdAt, manifest.schemaVersion};
}

}  // namespace tovana::storage
