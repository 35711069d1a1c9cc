/*
 * Writes and opens encrypted backup files. A file has a fixed magic, a big-endian 32-bit header
 * length and a JSON header (version, the vault envelope, a base64 nonce). It ends with an
 * XChaCha20-Poly1305 sealing whose associated data is that header text and whose plaintext is a
 * 4-byte manifest length, the manifest JSON and the database bytes. The key is an HMAC-SHA256 of
 * the database key. CreateBackup holds the store and the vault's shared lock, pins a file
 * snapshot, then reads the database twice: once to hash it for the manifest, and once to seal it
 * through streamBackupFile. The file is kept only if both passes hashed the same bytes.
 * readBackupHeader and openBackupPayload undo these layers in reverse and verify the manifest's
 * checksum.
 */
#include "storage/backup.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>
#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <optional>
#include <shared_mutex>


#include "common/files.h"
#include "common/ids.h"
#include "common/os.h"
#include "common/text.h"
#include "storage/vault_access.h"
#include "storage/vault_state.h"

namespace tovana::storage {

namespace {

// Fixed forever: every backup ever written is sealed under a key derived with this label.
constexpr char kBackupKeyLabel[] = "tovana-desktop-backup-v1";
// The label is HMAC input, so any other label derives another key, and no backup sealed before
// would open.
static_assert(sizeof(kBackupKeyLabel) - 1 == 24, "the backup key label is exactly 24 bytes");

const char* const kInvalidFile = "the backup file is invalid";
const char* const kBadManifest = "the backup manifest is invalid";
const char* const kBadChecksum = "the backup database checksum is invalid";

// Big-endian: 300 is written as the bytes 00 00 01 2C.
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
  // An exact match wins over a case variant. Otherwise the first member whose lowercased key
  // equals `name` is used, so `name` must already be lowercase to match.
  if (auto it = obj.find(name); it != obj.end()) return &*it;
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (asciiLower(it.key()) == name) return &it.value();
  }
  return nullptr;
}

void ensureSodium() {
  // A function-local static runs sodium_init once, and C++ makes that first initialization
  // thread-safe.
  static const int once = sodium_init();
  (void)once;
}

std::string base64NoPad(const uint8_t* data, size_t n) {
  // The encoded length counts a terminating NUL, so the string is cut at that NUL afterwards. A
  // 24-byte input gives 32 characters.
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
    // An unsigned value above INT64_MAX fails instead of wrapping to a negative number.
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
    // parse throws on malformed input, and the catch turns that into an error. A top level that is
    // not an object fails too.
    if (!j.is_object()) return Error("not an object");
    return j;
  } catch (const std::exception&) {
    return Error("not JSON");
  }
}

}  // namespace

nlohmann::ordered_json backupInfoJSON(const BackupInfo& info) {
  nlohmann::ordered_json j;
  // ordered_json keeps insertion order, so the dump always writes these keys in this order.
  j["version"] = info.version;
  j["created_at"] = info.createdAt;
  j["schema_version"] = info.schemaVersion;
  return j;
}

// The HMAC writes its 32-byte SHA-256 output into `out`. The database key is the HMAC key and the
// label is the message, so the backup key is kept apart from the key that opens the database.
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
  // Only a dot after the last slash or backslash starts an extension, so "dir.v2/name" gets the
  // backup extension appended. The comparison ignores case, so ".TOVANA"-style variants are kept
  // rather than doubled.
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

namespace {

std::string headerTextFor(const nlohmann::ordered_json& envelope, const uint8_t* nonce) {
  nlohmann::ordered_json header;
  // readBackupHeader accepts only version 1.
  header["version"] = 1;
  header["envelope"] = envelope;
  header["nonce"] = base64NoPad(nonce, kBackupNonceSize);
  return header.dump();
}

std::string manifestTextFor(const BackupManifest& manifest) {
  nlohmann::ordered_json m;
  m["version"] = manifest.version;
  m["created_at"] = manifest.createdAt;
  m["schema_version"] = manifest.schemaVersion;
  m["database_sha256"] = manifest.databaseSHA256;
  return m.dump();
}

void putLE64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; i++) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// What every sealing of a file begins with: a fresh nonce, the header that carries it and the
// manifest's text.
struct SealTexts {
  uint8_t nonce[kBackupNonceSize] = {};
  std::string header, manifest;
  ~SealTexts() { zeroBytes(nonce, sizeof nonce); }

  Status prepare(const nlohmann::ordered_json& envelope, const BackupManifest& m, const SecureBytes& backupKey) {
    ensureSodium();
    if (backupKey.size() != kBackupKeySize) return Error("invalid backup key");
    // Every sealing draws a fresh random nonce, so the same key never seals twice under one nonce.
    TOVANA_TRY(randomBytes(nonce, sizeof nonce));
    header = headerTextFor(envelope, nonce);
    manifest = manifestTextFor(m);
    return {};
  }
};

// XChaCha20-Poly1305 in its IETF construction over a plaintext given piece by piece, giving the
// ciphertext and tag of the one-shot call: HChaCha20 derives the subkey, ChaCha20 from block 1 on
// encrypts, and Poly1305, keyed with block 0, authenticates the associated data, the ciphertext
// and both lengths, each padded to 16 bytes.
class PieceSealer {
 public:
  PieceSealer(const SecureBytes& key, const uint8_t* nonce, std::string_view ad) : adLen_(ad.size()) {
    // HChaCha20 turns the key and the first 16 nonce bytes into a subkey. The last 8 nonce bytes,
    // after 4 zero bytes, form the 12-byte IETF nonce.
    crypto_core_hchacha20(subkey_, nonce, key.data(), nullptr);
    std::memcpy(nonce_ + 4, nonce + crypto_core_hchacha20_INPUTBYTES, sizeof nonce_ - 4);
    uint8_t block0[64];
    // Keystream block 0 is used only as the Poly1305 key, which is why block_ starts at 1 for the
    // data.
    crypto_stream_chacha20_ietf(block0, sizeof block0, nonce_, subkey_);
    crypto_onetimeauth_poly1305_init(&mac_, block0);
    zeroBytes(block0, sizeof block0);
    crypto_onetimeauth_poly1305_update(&mac_, reinterpret_cast<const unsigned char*>(ad.data()), ad.size());
    pad(ad.size());
  }
  ~PieceSealer() {
    sodium_memzero(subkey_, sizeof subkey_);
    sodium_memzero(&mac_, sizeof mac_);
  }
  PieceSealer(const PieceSealer&) = delete;
  PieceSealer& operator=(const PieceSealer&) = delete;

  // Encrypts in place; every piece but the last is a whole number of 64-byte blocks.
  void seal(uint8_t* data, size_t n) {
    // block_ is the ChaCha20 block counter for this piece. Whole-block pieces advance it exactly
    // by n/64, and a short last piece is harmless because nothing follows it.
    crypto_stream_chacha20_ietf_xor_ic(data, data, n, nonce_, block_, subkey_);
    crypto_onetimeauth_poly1305_update(&mac_, data, n);
    block_ += static_cast<uint32_t>(n / 64);
    sealed_ += n;
  }

  void finish(uint8_t* tag) {
    pad(sealed_);
    uint8_t lengths[16];
    // Both lengths are 64-bit little-endian: the associated data's, then the ciphertext's.
    putLE64(lengths, adLen_);
    putLE64(lengths + 8, sealed_);
    crypto_onetimeauth_poly1305_update(&mac_, lengths, sizeof lengths);
    crypto_onetimeauth_poly1305_final(&mac_, tag);
  }

 private:
  void pad(uint64_t n) {
    static const uint8_t zeros[16] = {};
    // (16 - n) & 15 is the padding up to the next multiple of 16: n=37 gives 11, and n=48 gives 0.
    crypto_onetimeauth_poly1305_update(&mac_, zeros, (0x10 - n) & 0xf);
  }

  uint8_t subkey_[crypto_core_hchacha20_OUTPUTBYTES];
  uint8_t nonce_[crypto_stream_chacha20_ietf_NONCEBYTES] = {};
  crypto_onetimeauth_poly1305_state mac_;
  uint32_t block_ = 1;
  uint64_t sealed_ = 0;
  uint64_t adLen_;
};

}  // namespace

Status streamBackupFile(const nlohmann::ordered_json& envelope, const BackupManifest& manifest,
                        const SecureBytes& backupKey, uint64_t size, const BackupSource& source, const WriteFn& write,
                        size_t piece) {
  SealTexts texts;
  TOVANA_TRY(texts.prepare(envelope, manifest, backupKey));
  const std::string& headerText = texts.header;
  const std::string& manifestText = texts.manifest;
  PieceSealer sealer(backupKey, texts.nonce, headerText);

  uint8_t prefix[kBackupPrefixSize];
  std::memcpy(prefix, kBackupMagic.data(), kBackupMagic.size());
  putBE32(prefix + kBackupMagic.size(), static_cast<uint32_t>(headerText.size()));
  TOVANA_TRY(write(prefix, sizeof prefix));
  TOVANA_TRY(write(headerText.data(), headerText.size()));

  // The plaintext goes through one buffer of whole blocks: the manifest's length and text first,
  // then the database's bytes as the source gives them.
  piece = std::max(piece, 4 + manifestText.size());
  // The piece is rounded up to whole 64-byte blocks and is never smaller than the manifest and its
  // length. For example, piece 100 with a 150-byte manifest becomes 154, then 192.
  piece = (piece + 63) / 64 * 64;
  SecureBytes buf(piece);
  putBE32(buf.data(), static_cast<uint32_t>(manifestText.size()));
  std::memcpy(buf.data() + 4, manifestText.data(), manifestText.size());
  size_t filled = 4 + manifestText.size();
  uint64_t left = size;
  for (;;) {
    // n is whatever fits or whatever remains. With a size of 0 the only piece holds the manifest
    // alone: it is sealed and written, and the loop ends.
    const size_t n = static_cast<size_t>(std::min<uint64_t>(piece - filled, left));
    if (n > 0) TOVANA_TRY(source(buf.data() + filled, n));
    filled += n;
    left -= n;
    if (filled < piece && left > 0) continue;
    sealer.seal(buf.data(), filled);
    TOVANA_TRY(write(buf.data(), filled));
    filled = 0;
    if (left == 0) break;
  }
  // The tag follows the ciphertext, where the one-shot encryption also puts it, so both writers
  // produce files that open the same way.
  uint8_t tag[kBackupTagSize];
  sealer.finish(tag);
  return write(tag, sizeof tag);
}

Result<SecureBytes> sealBackupFile(const nlohmann::ordered_json& envelope, const BackupManifest& manifest,
                                   const SecureBytes& backupKey, SecureBytes database) {
  SealTexts texts;
  TOVANA_TRY(texts.prepare(envelope, manifest, backupKey));
  const std::string& headerText = texts.header;
  const std::string& manifestText = texts.manifest;
  const uint8_t* nonce = texts.nonce;

  SecureBytes plaintext(4 + manifestText.size() + database.size());
  putBE32(plaintext.data(), static_cast<uint32_t>(manifestText.size()));
  std::memcpy(plaintext.data() + 4, manifestText.data(), manifestText.size());
  if (!database.empty()) std::memcpy(plaintext.data() + 4 + manifestText.size(), database.data(), database.size());
  // The caller's database buffer is wiped once copied, leaving only `plaintext` to hold it until
  // the function returns.
  database.wipe();

  const size_t sealedAt = kBackupPrefixSize + headerText.size();
  SecureBytes file(sealedAt + plaintext.size() + kBackupTagSize);
  std::memcpy(file.data(), kBackupMagic.data(), kBackupMagic.size());
  putBE32(file.data() + kBackupMagic.size(), static_cast<uint32_t>(headerText.size()));
  std::memcpy(file.data() + kBackupPrefixSize, headerText.data(), headerText.size());
  unsigned long long sealedLen = 0;
  // The ciphertext is written straight after the header, and the tag fills the last kBackupTagSize
  // bytes of `file`.
  crypto_aead_xchacha20poly1305_ietf_encrypt(
      file.data() + sealedAt, &sealedLen, plaintext.data(), plaintext.size(),
      reinterpret_cast<const unsigned char*>(headerText.data()), headerText.size(), nullptr, nonce, backupKey.data());
  return file;
}

Result<uint32_t> backupHeaderLength(const uint8_t* data, size_t len, uint64_t fileSize) {
  if (len < kBackupPrefixSize || std::memcmp(data, kBackupMagic.data(), kBackupMagic.size()) != 0) {
    return Error("this is not a Tovana backup");
  }
  const uint32_t h = getBE32(data + kBackupMagic.size());
  // 2 is the size of the smallest JSON object, "{}". The header must also leave at least one byte
  // of the file after it.
  if (h < 2 || h > kMaxBackupHeaderSize || kBackupPrefixSize + h >= fileSize) return Error(kInvalidFile);
  return h;
}

Result<BackupHeader> readBackupHeader(const SecureBytes& file) {
  return readBackupHeader(file.data(), file.size(), file.size());
}

Result<BackupHeader> readBackupHeader(const uint8_t* data, size_t len, uint64_t fileSize) {
  TOVANA_ASSIGN(uint32_t h, backupHeaderLength(data, len, fileSize));
  // `len` counts the bytes available in the buffer and fileSize the whole file, so the header must
  // lie wholly in the buffer.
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
  // The exact bytes are kept because they are the associated data. Serializing the parsed JSON
  // again could produce different bytes.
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
  // The sealed part must be able to hold at least the tag; a shorter file is reported as changed.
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
  // A wrong key and altered bytes both fail authentication here, and both are reported as a
  // changed file.
  if (rc != 0) return Error(kBackupChanged);

  if (plaintext.size() < 4) return Error(kInvalidFile);
  const uint32_t m = getBE32(plaintext.data());
  // 4 + m must stay below the plaintext size, so an empty database is rejected. For example, a
  // 100-byte plaintext with m = 96 fails.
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
  // The manifest's hex is lowercased, then compared in constant time with the computed digest.
  const std::string expected = asciiLower(out.manifest.databaseSHA256);
  if (expected.size() != actual.size() || !constantTimeEqual(expected.data(), actual.data(), actual.size())) {
    out.database.wipe();
    return Error(kBadChecksum);
  }
  return out;
}

namespace {

// The database file read in pieces, in order, each hashed as it passes; `stopped` is asked before
// every piece (a lock that no longer waits for the backup).
class SnapshotReader {
 public:
  SnapshotReader(os::File file, std::function<bool()> stopped)
      : file_(std::move(file)), stopped_(std::move(stopped)), hash_(EVP_MD_CTX_new()) {
    // If the context could not be allocated, every read reports the snapshot as unreadable.
    if (hash_ != nullptr) EVP_DigestInit_ex(hash_, EVP_sha256(), nullptr);
  }
  ~SnapshotReader() { EVP_MD_CTX_free(hash_); }
  SnapshotReader(const SnapshotReader&) = delete;
  SnapshotReader& operator=(const SnapshotReader&) = delete;

  Status read(uint8_t* out, size_t n) {
    // `stopped` is asked before each piece, so a lock that stops waiting ends the read as
    // errVaultLocked.
    if (stopped_()) return Error(errVaultLocked);
    if (hash_ == nullptr) return Error(kSnapshotUnreadable);
    for (size_t got = 0; got < n;) {
      auto r = file_.read(out + got, n - got);
      // A zero-byte read means the file ended before n bytes, and that counts as unreadable.
      if (!r.ok() || *r == 0) return Error(kSnapshotUnreadable);
      got += *r;
    }
    EVP_DigestUpdate(hash_, out, n);
    return {};
  }
  Status readAll(uint64_t size) {
    SecureBytes buf(kBackupPiece);
    for (uint64_t left = size; left > 0;) {
      const size_t n = static_cast<size_t>(std::min<uint64_t>(left, buf.size()));
      TOVANA_TRY(read(buf.data(), n));
      left -= n;
    }
    return {};
  }
  std::string hex() {
    uint8_t digest[SHA256_DIGEST_LENGTH];
    unsigned int len = 0;
    // Finalizing ends the digest, so hex is meant to be called once per reader, after its last
    // read.
    EVP_DigestFinal_ex(hash_, digest, &len);
    return hexEncode(digest, sizeof digest);
  }

  static constexpr const char* kSnapshotUnreadable = "the encrypted workspace snapshot could not be read";

 private:
  os::File file_;
  std::function<bool()> stopped_;
  EVP_MD_CTX* hash_;
};

std::mutex gUnderWayMu;
std::function<void()> gUnderWay;

void backupUnderWay() {
  std::function<void()> hook;
  {
    std::lock_guard<std::mutex> l(gUnderWayMu);
    // The hook is copied under the mutex and called outside it, so a hook that runs long does not
    // hold up setting a new one.
    hook = gUnderWay;
  }
  if (hook) hook();
}

}  // namespace

void setBackupUnderWayHookForTesting(std::function<void()> hook) {
  std::lock_guard<std::mutex> l(gUnderWayMu);
  gUnderWay = std::move(hook);
}

Result<BackupInfo> CreateBackup(Vault& v, const Context& ctx, std::string_view destination) {
  VaultAccess vault(v);
  // Counted as in use, so that a lock lets a backup finish before it closes the store (for a
  // while: past it, lockCut, and the backup gives up); and the shared side of the vault's lock,
  // so that no restore, migration or sign-in replaces the files while they are read.
  TOVANA_ASSIGN(StorePtr store, vault.useStore());
  std::shared_lock<VaultMutex> lock(vault.mutex());
  // The store can be closed between taking it and acquiring the lock; the check under the lock
  // catches that case.
  if (store->closed()) return Error(errVaultLocked);
  const std::function<bool()> stopped = [&] { return vault.lockCut(); };

  const std::string dest = backupDestinationPath(destination);
  if (dest.empty()) return Error("backup destination is required");
  // The folder is created with mode 0700, owner only, and the file with 0600.
  if (!makeDirs(parentDir(dest), 0700).ok()) return Error("the backup folder could not be prepared");

  TOVANA_ASSIGN(VaultEnvelope envelope, vault.readEnvelope());
  // A snapshot that cannot begin (another reader keeps the log from being copied back) is a
  // snapshot that cannot be read; the store stays open either way.
  auto pinned = store->pinFileSnapshot(ctx);
  if (!pinned.ok()) return Error(SnapshotReader::kSnapshotUnreadable);
  std::unique_ptr<Store::FileSnapshot> snapshot = std::move(*pinned);
  if (auto checked = snapshot->IntegrityCheck(stopped); !checked.ok()) {
    // A check that failed because the lock cut in is reported as locked, not as the check's own
    // error.
    return stopped() ? Error(errVaultLocked) : checked.error();
  }
  backupUnderWay();
  const std::string databasePath = joinPath(vault.dataDir(), envelope.database);

  // First pass: the checksum the manifest, ahead of the database, carries.
  uint64_t size = 0;
  {
    // The size is taken as the file is opened, and the second pass must find the same size.
    auto file = os::openRegularForRead(databasePath, &size);
    if (!file.ok()) return Error(SnapshotReader::kSnapshotUnreadable);
    SnapshotReader reader(std::move(*file), stopped);
    TOVANA_TRY(reader.readAll(size));
    BackupManifest manifest;
    manifest.databaseSHA256 = reader.hex();
    manifest.createdAt = formatTimestamp(vault.now());
    manifest.schemaVersion = snapshot->schemaVersion();

    // Second pass, sealed piece by piece into the destination's temporary file; the bytes sealed
    // must be the ones hashed, or the file is not kept.
    SecureBytes backupKey = separatedBackupKey(store->encryptionKey());
    // readFailed holds the read side's error, so that error is returned in place of the generic
    // save failure.
    std::optional<Error> readFailed;
    Status saved = writeFileAtomicStreamed(dest, 0600, [&](const WriteFn& write) -> Status {
      uint64_t again = 0;
      auto second = os::openRegularForRead(databasePath, &again);
      if (!second.ok() || again != size) return readFailed.emplace(SnapshotReader::kSnapshotUnreadable);
      SnapshotReader sealed(std::move(*second), stopped);
      auto source = [&](uint8_t* out, size_t n) -> Status {
        auto r = sealed.read(out, n);
        if (!r.ok()) readFailed = r.error();
        return r;
      };
      TOVANA_TRY(streamBackupFile(toJSON(envelope), manifest, backupKey, size, source, write));
      // If the second pass hashed other bytes than the first, the writer fails and the destination
      // is not kept.
      if (sealed.hex() != manifest.databaseSHA256) return readFailed.emplace(SnapshotReader::kSnapshotUnreadable);
      return {};
    });
    backupKey.wipe();
    if (readFailed) return *readFailed;
    if (!saved.ok()) return Error("the encrypted backup could not be saved");
    // The version 1 returned here matches the header version the sealing writes.
    return BackupInfo{1, manifest.createdAt, manifest.schemaVersion};
  }
}

}  // namespace tovana::storage
