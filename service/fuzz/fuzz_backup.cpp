// The backup decoder. The first input byte picks what the rest is:
//   even: a whole backup file, decoded with the key of the seed backup;
//   odd:  a payload plaintext (manifest length, manifest, database), sealed here under the seed
//         backup's header and key, so that the checks behind the cipher are reached too.
// The key derivation is done once, for the seed backup made with the fixed password; a run
// per input would cost a full Argon2id each time. Refusals must be the decoder's own messages.
//
// TOVANA_FUZZ_BACKUP_SEED names the seed (a file seed as the corpus holds it, mode byte first);
// without it a fresh backup is made at start. TOVANA_FUZZ_WRITE_SEEDS=<dir> makes a real backup
// of a new workspace, writes the two seeds into <dir> and exits.
#include <sodium.h>
#include <unistd.h>

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>

#include "common/context.h"
#include "common/timefmt.h"
#include "storage/backup.h"
#include "storage/restore.h"
#include "storage/vault.h"

using namespace tovana;
using namespace tovana::storage;

namespace {

constexpr const char* kPassword = "fuzzing password 2026";

struct Seed {
  std::string file;  // the whole backup
  BackupHeader header;
  SecureBytes key;  // database key derived from kPassword
};
Seed* seed = nullptr;

[[noreturn]] void fail(const char* what, const std::string& why) {
  std::fprintf(stderr, "fuzz_backup: %s: %s\n", what, why.c_str());
  std::exit(2);
}

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A real workspace made with the fixed password, saved by the real backup code.
std::string makeBackup() {
  char tmpl[] = "/tmp/fuzz-backup-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) fail("mkdtemp", "failed");
  const std::string dir = tmpl;
  std::string bytes;
  {
    auto vault = OpenVault(dir + "/data");
    if (!vault.ok()) fail("open vault", vault.error().text());
    SetupRequest r;
    r.idempotencyKey = "fuzz-1";
    r.organization = "County Board";
    r.workspaceName = "Fuzzing";
    r.scopeType = "municipality";
    r.scopeName = "Riverton";
    r.adminName = "Ada Admin";
    r.adminEmail = "ada@example.org";
    r.adminPassword = kPassword;
    r.telemetry = "disabled";
    auto s = (*vault)->Setup(Context::background(), r);
    if (!s.ok()) fail("set-up", s.error().text());
    auto b = CreateBackup(**vault, Context::background(), dir + "/seed");
    if (!b.ok()) fail("backup", b.error().text());
    bytes = slurp(dir + "/seed" + kBackupExtension);
    (void)(*vault)->Close();
  }
  std::filesystem::remove_all(dir);
  return bytes;
}

Seed* loadSeed(std::string file) {
  auto* s = new Seed;
  s->file = std::move(file);
  auto h = readBackupHeader(SecureBytes::fromString(s->file));
  if (!h.ok()) fail("seed header", h.error().text());
  s->header = std::move(*h);
  auto env = envelopeFromJSON(s->header.envelope);
  if (!env.ok()) fail("seed envelope", env.error().text());
  auto key = deriveVaultKey(kPassword, *env);
  if (!key.ok()) fail("seed key", key.error().text());
  s->key = std::move(*key);
  return s;
}

void writeFile(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary);
  out << data;
  if (!out) fail("write seed", path);
}

void putBE32(std::string& out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((v >> shift) & 0xff));
}

// The seed file's prefix and header around a payload sealed from `plain`.
std::string sealUnderSeed(const uint8_t* plain, size_t n) {
  uint8_t nonce[kBackupNonceSize];
  size_t nonceLen = 0;
  if (sodium_base642bin(nonce, sizeof nonce, seed->header.nonce.data(), seed->header.nonce.size(), nullptr, &nonceLen,
                        nullptr, sodium_base64_VARIANT_ORIGINAL_NO_PADDING) != 0 ||
      nonceLen != sizeof nonce) {
    fail("seed nonce", "not 24 bytes");
  }
  SecureBytes backupKey = separatedBackupKey(seed->key);
  std::string out(kBackupMagic);
  putBE32(out, static_cast<uint32_t>(seed->header.headerBytes.size()));
  out += seed->header.headerBytes;
  const size_t at = out.size();
  out.resize(at + n + kBackupTagSize);
  unsigned long long sealedLen = 0;
  crypto_aead_xchacha20poly1305_ietf_encrypt(
      reinterpret_cast<unsigned char*>(out.data() + at), &sealedLen, plain, n,
      reinterpret_cast<const unsigned char*>(seed->header.headerBytes.data()), seed->header.headerBytes.size(),
      nullptr, nonce, backupKey.data());
  out.resize(at + sealedLen);
  return out;
}

const std::set<std::string> kMessages = {
    "this is not a Tovana backup", "the backup file is invalid",
    "the backup password is incorrect or the file was changed", "the backup manifest is invalid",
    "the backup database checksum is invalid"};

void decode(const std::string& file) {
  const SecureBytes bytes = SecureBytes::fromString(file);
  auto header = readBackupHeader(bytes);
  if (!header.ok()) {
    if (kMessages.count(header.error().text()) == 0) std::abort();
    return;
  }
  auto env = envelopeFromJSON(header->envelope);
  if (env.ok()) (void)validateEnvelope(*env);
  auto opened = openBackupPayload(bytes, *header, seed->key);
  if (!opened.ok()) {
    if (kMessages.count(opened.error().text()) == 0) std::abort();
    return;
  }
  // What opens must be what the manifest's checksum promises.
  std::string promised = opened->manifest.databaseSHA256;
  for (char& c : promised) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (sha256Hex(opened->database.data(), opened->database.size()) != promised) std::abort();
  (void)parseTimestamp(opened->manifest.createdAt);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (sodium_init() < 0) fail("sodium", "init failed");
  if (const char* out = std::getenv("TOVANA_FUZZ_WRITE_SEEDS")) {
    const std::string file = makeBackup();
    seed = loadSeed(file);
    auto opened = openBackupPayload(SecureBytes::fromString(file), seed->header, seed->key);
    if (!opened.ok()) fail("open seed", opened.error().text());
    // The plaintext as the payload holds it: manifest length, manifest, database.
    const std::string manifest = nlohmann::ordered_json{{"version", opened->manifest.version},
                                                        {"created_at", opened->manifest.createdAt},
                                                        {"schema_version", opened->manifest.schemaVersion},
                                                        {"database_sha256", opened->manifest.databaseSHA256}}
                                     .dump();
    std::string plain;
    putBE32(plain, static_cast<uint32_t>(manifest.size()));
    plain += manifest;
    plain.append(reinterpret_cast<const char*>(opened->database.data()), opened->database.size());
    writeFile(std::string(out) + "/file-seed", std::string(1, '\0') + file);
    writeFile(std::string(out) + "/sealed-seed", std::string(1, '\1') + plain);
    std::exit(0);
  }
  if (const char* path = std::getenv("TOVANA_FUZZ_BACKUP_SEED")) {
    std::string s = slurp(path);
    if (s.empty()) fail("read seed", path);
    seed = loadSeed(s.substr(1));
  } else {
    seed = loadSeed(makeBackup());
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t* rest = data + 1;
  const size_t n = size - 1;
  if ((data[0] & 1) == 0) {
    decode(std::string(reinterpret_cast<const char*>(rest), n));
  } else {
    decode(sealUnderSeed(rest, n));
  }
  return 0;
}
