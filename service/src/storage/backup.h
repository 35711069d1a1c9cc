// Encrypted backup files: the byte layout (magic, big-endian header length, clear header with the
// vault record and nonce, XChaCha20-Poly1305 payload sealing a manifest and the page-encrypted
// database), the backup key separated from the database key, and backup creation by the vault.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "common/context.h"
#include "common/error.h"
#include "common/files.h"
#include "common/secure_bytes.h"
#include "common/timefmt.h"
#include "storage/store.h"

namespace tovana::storage {

class Vault;

inline constexpr std::string_view kBackupMagic{"TOVANA-BACKUP-V1\n", 17};
inline constexpr const char* kBackupExtension = ".tovana-backup";
// The one message for a wrong password and a changed file: the two are not told apart.
inline constexpr const char* kBackupChanged = "the backup password is incorrect or the file was changed";
inline constexpr size_t kBackupPrefixSize = 21;  // magic + 4-byte header length
inline constexpr size_t kBackupNonceSize = 24;
inline constexpr size_t kBackupKeySize = 32;
inline constexpr size_t kBackupTagSize = 16;
inline constexpr uint32_t kMaxBackupHeaderSize = 1048576;
// Room for the manifest in the largest backup (the one written is about 150 bytes).
inline constexpr size_t kMaxBackupManifestSize = 65536;
// The largest file a backup of a workspace within its size limit can be; a larger source is
// refused before it is read.
inline constexpr uint64_t kMaxBackupFileSize = kBackupPrefixSize + kMaxBackupHeaderSize + 4 + kMaxBackupManifestSize +
                                               kMaxWorkspaceDatabaseBytes + kBackupTagSize;

// What backup creation and inspection report.
struct BackupInfo {
  int64_t version = 0;
  std::string createdAt;  // RFC 3339 UTC text; "0001-01-01T00:00:00Z" when the manifest's is unreadable
  int64_t schemaVersion = 0;
};
// {"version":..,"created_at":..,"schema_version":..}
nlohmann::ordered_json backupInfoJSON(const BackupInfo& info);

// The sealed manifest that precedes the database bytes.
struct BackupManifest {
  int64_t version = 1;
  std::string createdAt;
  int64_t schemaVersion = 0;
  std::string databaseSHA256;
};

// The clear header; `headerBytes` are the exact bytes in the file (the payload's associated data).
struct BackupHeader {
  int64_t version = 0;
  nlohmann::json envelope;  // the vault record as it stands in the file (validated by the caller)
  std::string nonce;        // Base64 text as written
  std::string headerBytes;
};

// HMAC-SHA-256 of the 64-byte database key over the fixed backup label: the 32-byte cipher key.
SecureBytes separatedBackupKey(const SecureBytes& databaseKey);

// The destination after trimming and the extension rule (".tovana-backup" appended unless the
// name already ends in it, any letter case). Empty when the destination is blank.
std::string backupDestinationPath(std::string_view destination);

// SHA-256 as 64 lower-case hex digits.
std::string sha256Hex(const uint8_t* data, size_t n);

// Lays out a whole backup file: header with `envelope` and a fresh nonce, payload sealing the
// manifest and `database` under `backupKey`. The database buffer is taken over and wiped as soon
// as it is copied, so that at most two whole copies exist at once. Fails only when the random
// source does.
Result<SecureBytes> sealBackupFile(const nlohmann::ordered_json& envelope, const BackupManifest& manifest,
                                   const SecureBytes& backupKey, SecureBytes database);

// The database's bytes for streamBackupFile, in order: fills exactly `n` bytes at `out`.
using BackupSource = std::function<Status(uint8_t* out, size_t n)>;
// How many database bytes a backup holds at once while it is made.
inline constexpr size_t kBackupPiece = size_t{1} << 20;
// Writes a whole backup file through `write`, byte for byte as sealBackupFile lays it out (a fresh
// nonce), reading the `size` database bytes from `source` and holding no more than `piece` of
// them at a time. Fails when the random source, `source` or `write` does (their error unchanged).
Status streamBackupFile(const nlohmann::ordered_json& envelope, const BackupManifest& manifest,
                        const SecureBytes& backupKey, uint64_t size, const BackupSource& source, const WriteFn& write,
                        size_t piece = kBackupPiece);

// Checks the magic and header length and parses the header (version must be 1).
Result<BackupHeader> readBackupHeader(const SecureBytes& file);
// The same over the first `len` bytes of a file of `fileSize` bytes: the prefix alone is enough to
// refuse a file that is not a backup (backupHeaderLength), and prefix and header to parse it.
Result<uint32_t> backupHeaderLength(const uint8_t* data, size_t len, uint64_t fileSize);
Result<BackupHeader> readBackupHeader(const uint8_t* data, size_t len, uint64_t fileSize);

struct OpenedBackup {
  BackupManifest manifest;
  SecureBytes database;
};
// Decodes the nonce, opens the payload with the backup key of `databaseKey`, splits manifest and
// database and verifies the checksum. Every decrypted byte is wiped on failure.
Result<OpenedBackup> openBackupPayload(const SecureBytes& file, const BackupHeader& header,
                                       const SecureBytes& databaseKey);


// Saves the unlocked workspace into one encrypted file at `destination` (extension rule above,
// missing folders made with mode 0700, the file 0600), from a snapshot of the database file taken
// without holding the store against other callers, sealed piece by piece into a temporary file
// that replaces the destination once complete. errVaultLocked when no workspace is open, or when
// a lock stopped waiting for it.
Result<BackupInfo> CreateBackup(Vault& vault, const Context& ctx, std::string_view destination);
// For tests: called by every backup once its snapshot is taken, while it reads and seals it.
void setBackupUnderWayHookForTesting(std::function<void()> hook);

}  // namespace tovana::storage
