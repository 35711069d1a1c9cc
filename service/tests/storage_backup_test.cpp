// Backup file layout, sealing and the checks of reading, with libsodium and OpenSSL called directly
// as the independent reader and writer.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sodium.h>

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <nlohmann/json.hpp>

#include "common/ids.h"
#include "common/text.h"
#include "storage/backup.h"

namespace tovana::storage {
namespace {

// Fills n bytes from the random source; a failure marks the test failed but the buffer is still
// returned.
SecureBytes randomKey(size_t n) {
  SecureBytes k(n);
  EXPECT_TRUE(randomBytes(k.data(), n).ok());
  return k;
}

SecureBytes bytesOf(std::string_view s) { return SecureBytes::fromString(s); }

// The backup key computed here without our code: HMAC-SHA-256 over the 24-byte label.
std::vector<uint8_t> referenceBackupKey(const SecureBytes& dbKey) {
  std::vector<uint8_t> out(32);
  unsigned len = 0;
  const char label[] = "tovana-desktop-backup-v1";
  // Only the first 64 bytes of dbKey are used as the HMAC key, so the database key must be at
  // least that long. The label length 24 leaves out the array's terminating zero.
  HMAC(EVP_sha256(), dbKey.data(), 64, reinterpret_cast<const uint8_t*>(label), 24, out.data(), &len);
  return out;
}

// Reads four bytes as a big-endian unsigned number: 00 00 01 02 gives 258.
uint32_t be32(const uint8_t* p) { return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3]; }
// The inverse of be32: 258 becomes the four bytes 00 00 01 02.
std::string be32Text(uint32_t v) {
  return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                     static_cast<char>(v)};
}

// A file laid out and sealed by the test itself, so that the reader's checks can be reached with
// contents our writer never produces.
SecureBytes sealRaw(const std::string& header, const std::string& plaintext, const SecureBytes& dbKey,
                    const uint8_t* nonce) {
  // The layout is the magic, the header length as 4 big-endian bytes, the header, then the
  // ciphertext with its tag. The header is passed as associated data, so the cipher authenticates
  // it together with the payload.
  auto key = referenceBackupKey(dbKey);
  std::string out(kBackupMagic);
  out += be32Text(static_cast<uint32_t>(header.size()));
  out += header;
  // XChaCha20-Poly1305 output is the plaintext length plus a 16-byte tag.
  std::string sealed(plaintext.size() + 16, '\0');
  unsigned long long n = 0;
  crypto_aead_xchacha20poly1305_ietf_encrypt(reinterpret_cast<uint8_t*>(sealed.data()), &n,
                                             reinterpret_cast<const uint8_t*>(plaintext.data()), plaintext.size(),
                                             reinterpret_cast<const uint8_t*>(header.data()), header.size(), nullptr,
                                             nonce, key.data());
  out += sealed;
  return bytesOf(out);
}

// Base64 without padding: 24 bytes give 32 digits, and a 64-byte buffer has room for 25 bytes'
// worth, which is 34 digits plus the zero.
std::string nonceText(const uint8_t* nonce, size_t n) {
  char buf[64];
  sodium_bin2base64(buf, sizeof buf, nonce, n, sodium_base64_VARIANT_ORIGINAL_NO_PADDING);
  return buf;
}

// A minimal header: version, an envelope holding only its version, and the given nonce text.
std::string headerWithNonce(const std::string& nonce) {
  return R"({"version":1,"envelope":{"version":1},"nonce":")" + nonce + "\"}";
}

// The plaintext layout: manifest length in 4 big-endian bytes, the manifest, then the database
// bytes.
std::string plaintextOf(const std::string& manifest, const std::string& db) {
  return be32Text(static_cast<uint32_t>(manifest.size())) + manifest + db;
}

// Reads a file as the restore path does after the key is known.
Result<OpenedBackup> readWithKey(const SecureBytes& file, const SecureBytes& dbKey) {
  // readBackupHeader checks the framing and header; openBackupPayload then decrypts and checks the
  // payload.
  TOVANA_ASSIGN(BackupHeader h, readBackupHeader(file));
  return openBackupPayload(file, h, dbKey);
}

// Turns a result into its error text, or "ok", so a case can expect either success or a given
// message in one comparison.
std::string errorOf(const Result<OpenedBackup>& r) { return r.ok() ? "ok" : r.error().text(); }

// This envelope is copied verbatim into each header; the tests check that its members and their
// order are kept.
const nlohmann::ordered_json kEnvelope = nlohmann::ordered_json::parse(
    R"({"version":1,"database":"tovana-workspace.db","kdf":"argon2id","salt":"c2FsdHNhbHRzYWx0c2FsdHNhbHRzYWx0c2FsdHNhbHQ","memory_kib":65536,"iterations":3,"parallelism":4,"created_at":"2026-08-15T02:17:41.5Z"})");

TEST(BackupFormat, LayoutAndIndependentDecryption) {
  ASSERT_EQ(sodium_init() >= 0, true);
  SecureBytes dbKey = randomKey(64);
  SecureBytes db = bytesOf(std::string(5000, 'x') + "database bytes");
  BackupManifest m;
  m.createdAt = "2026-08-15T02:17:41.5Z";
  m.schemaVersion = 3;
  m.databaseSHA256 = sha256Hex(db.data(), db.size());
  auto file = sealBackupFile(kEnvelope, m, separatedBackupKey(dbKey), db.clone());
  ASSERT_TRUE(file.ok()) << file.error().text();
  const uint8_t* p = file->data();

  // The magic is the 17 bytes "TOVANA-BACKUP-V1\n", the header length sits at bytes 17 to 20, and
  // the header starts at byte 21.
  ASSERT_EQ(std::string_view(reinterpret_cast<const char*>(p), 17), std::string_view("TOVANA-BACKUP-V1\n", 17));
  const uint32_t h = be32(p + 17);
  const std::string header(reinterpret_cast<const char*>(p + 21), h);
  auto hj = nlohmann::ordered_json::parse(header);
  // The header is compact JSON: parsed and dumped again, it must give the same bytes.
  EXPECT_EQ(header, hj.dump()) << "compact";
  std::vector<std::string> keys;
  for (auto& [k, v] : hj.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"version", "envelope", "nonce"}));
  EXPECT_EQ(hj["version"], 1);
  EXPECT_EQ(hj["envelope"], kEnvelope);
  EXPECT_EQ(hj["envelope"].dump(), kEnvelope.dump()) << "member order kept";
  const std::string nonce64 = hj["nonce"];
  // 24 nonce bytes take ceil(24 × 4 / 3) = 32 Base64 digits without padding.
  ASSERT_EQ(nonce64.size(), 32u);
  uint8_t nonce[24];
  size_t nonceLen = 0;
  ASSERT_EQ(sodium_base642bin(nonce, sizeof nonce, nonce64.data(), nonce64.size(), nullptr, &nonceLen, nullptr,
                              sodium_base64_VARIANT_ORIGINAL_NO_PADDING),
            0);
  ASSERT_EQ(nonceLen, 24u);

  auto key = referenceBackupKey(dbKey);
  // The ciphertext starts right after the header; with h = 200 it would begin at byte 221. The
  // last 16 bytes of the file are the tag.
  const size_t sealedAt = 21 + h;
  std::vector<uint8_t> plain(file->size() - sealedAt - 16);
  unsigned long long plainLen = 0;
  ASSERT_EQ(crypto_aead_xchacha20poly1305_ietf_decrypt(plain.data(), &plainLen, nullptr, p + sealedAt,
                                                       file->size() - sealedAt, p + 21, h, nonce, key.data()),
            0);
  const uint32_t ml = be32(plain.data());
  auto mj = nlohmann::ordered_json::parse(std::string(reinterpret_cast<const char*>(plain.data() + 4), ml));
  EXPECT_EQ(mj.dump(), R"({"version":1,"created_at":"2026-08-15T02:17:41.5Z","schema_version":3,"database_sha256":")" +
                           m.databaseSHA256 + "\"}");
  // The database follows the manifest directly, from byte 4 + ml to the end.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(plain.data() + 4 + ml), plain.size() - 4 - ml), db.view());

  // Our own reader gives back the same.
  auto opened = readWithKey(*file, dbKey);
  ASSERT_TRUE(opened.ok()) << opened.error().text();
  EXPECT_EQ(opened->database.view(), db.view());
  EXPECT_EQ(opened->manifest.schemaVersion, 3);
  EXPECT_EQ(opened->manifest.createdAt, m.createdAt);

  // A second file of the same content has its own nonce and payload.
  auto again = sealBackupFile(kEnvelope, m, separatedBackupKey(dbKey), db.clone());
  ASSERT_TRUE(again.ok());
  // The content is the same, yet everything from the header on differs, so neither nonce nor
  // payload is repeated between seals.
  EXPECT_NE(again->view().substr(21), file->view().substr(21));
}

// Sealed piece by piece, a backup is the one-shot file: the one-shot reader opens it and finds
// the same manifest and database, for sizes on and around the piece and block boundaries.
TEST(BackupFormat, StreamedSealIsTheOneShotLayout) {
  ASSERT_EQ(sodium_init() >= 0, true);
  SecureBytes dbKey = randomKey(64);
  // Sizes below, at and above one piece, several full 4,096-byte pieces plus 17, and 300,000 bytes
  // in the default piece size.
  const struct {
    size_t size, piece;
  } cases[] = {{1, 64}, {63, 64}, {64, 64}, {65, 128}, {1000, 64}, {3 * 4096 + 17, 4096}, {300000, kBackupPiece}};
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} bytes in pieces of {}", c.size, c.piece));
    SecureBytes db = randomKey(c.size);
    BackupManifest m;
    m.createdAt = "2026-08-15T02:17:41.5Z";
    m.schemaVersion = 3;
    m.databaseSHA256 = sha256Hex(db.data(), db.size());
    std::string out;
    size_t read = 0, largestRead = 0;
    // The source hands out the database in order and records the largest request made.
    auto source = [&](uint8_t* to, size_t n) -> Status {
      std::memcpy(to, db.data() + read, n);
      read += n;
      largestRead = std::max(largestRead, n);
      return {};
    };
    auto write = [&](const void* p, size_t n) -> Status {
      out.append(static_cast<const char*>(p), n);
      return {};
    };
    ASSERT_TRUE(streamBackupFile(kEnvelope, m, separatedBackupKey(dbKey), c.size, source, write, c.piece).ok());
    EXPECT_EQ(read, c.size);
    EXPECT_LE(largestRead, std::max<size_t>(c.piece, 256)) << "a piece holds the manifest at least";
    auto oneShot = sealBackupFile(kEnvelope, m, separatedBackupKey(dbKey), db.clone());
    ASSERT_TRUE(oneShot.ok());
    EXPECT_EQ(out.size(), oneShot->size());
    // Only the first 41 bytes are compared: the magic, the length and 20 header bytes. Later bytes
    // include each seal's own nonce.
    EXPECT_EQ(out.substr(0, 21 + 20), std::string(oneShot->view().substr(0, 21 + 20))) << "magic, length, header start";

    auto opened = readWithKey(bytesOf(out), dbKey);
    ASSERT_TRUE(opened.ok()) << opened.error().text();
    EXPECT_EQ(opened->database.view(), db.view());
    EXPECT_EQ(opened->manifest.databaseSHA256, m.databaseSHA256);
    EXPECT_EQ(opened->manifest.createdAt, m.createdAt);
    // Size − 17 is the last ciphertext byte, just before the 16-byte tag; flipping it must fail as
    // kBackupChanged.
    out[out.size() - 17] ^= 1;  // the last sealed byte
    EXPECT_EQ(errorOf(readWithKey(bytesOf(out), dbKey)), kBackupChanged);
  }
}

TEST(BackupFormat, BackupKeyIsSeparatedFromTheDatabaseKey) {
  SecureBytes dbKey = randomKey(64);
  // The backup key is the 32-byte HMAC result and equals neither half of the 64-byte database key.
  SecureBytes k = separatedBackupKey(dbKey);
  ASSERT_EQ(k.size(), 32u);
  auto ref = referenceBackupKey(dbKey);
  EXPECT_EQ(k.view(), std::string_view(reinterpret_cast<const char*>(ref.data()), 32));
  EXPECT_NE(k.view(), dbKey.view().substr(0, 32));
  EXPECT_NE(k.view(), dbKey.view().substr(32));
}

TEST(BackupFormat, OneChangedByteAnywhereFails) {
  SecureBytes dbKey = randomKey(64);
  SecureBytes db = bytesOf(std::string(1000, 'd'));
  BackupManifest m;
  m.createdAt = "2026-01-01T00:00:00Z";
  m.schemaVersion = 3;
  m.databaseSHA256 = sha256Hex(db.data(), db.size());
  auto file = sealBackupFile(kEnvelope, m, separatedBackupKey(dbKey), db.clone());
  ASSERT_TRUE(file.ok());
  const uint32_t h = be32(file->data() + 17);
  const std::string header(file->view().substr(21, h));
  // The text "nonce":" is 9 characters, so +12 lands on the nonce's fourth Base64 digit; +2 lands
  // inside "argon2id" in the envelope.
  const size_t inNonce = 21 + header.find("\"nonce\":\"") + 12;
  const size_t inEnvelope = 21 + header.find("argon2id") + 2;

  struct Case {
    const char* name;
    size_t offset;
    const char* want;
  } cases[] = {
      {"magic", 3, "this is not a Tovana backup"},
      {"line feed", 16, "this is not a Tovana backup"},
      {"length high byte", 17, "the backup file is invalid"},
      {"length one less", 20, "the backup file is invalid"},
      {"header JSON syntax", 21, "the backup file is invalid"},
      {"header nonce", inNonce, "the backup password is incorrect or the file was changed"},
      {"header envelope", inEnvelope, "the backup password is incorrect or the file was changed"},
      {"ciphertext", 21 + h + 10, "the backup password is incorrect or the file was changed"},
      {"tag", file->size() - 1, "the backup password is incorrect or the file was changed"},
  };
  for (const auto& c : cases) {
    SecureBytes copy = file->clone();
    if (c.offset == 20) {
      // One less, so that the header always ends inside its JSON (one more could reach a
      // ciphertext byte that happens to be white space).
      const std::string shorter = be32Text(h - 1);
      std::memcpy(copy.data() + 17, shorter.data(), 4);
    } else if (c.offset == inNonce) {
      // Another valid Base64 digit, so that the nonce still decodes and only its value changes.
      copy[c.offset] = copy[c.offset] == 'A' ? 'B' : 'A';
    } else {
      // Flipping the low bit of the length's high byte turns 0 into 1 and adds 16,777,216 to h,
      // past the header bound. Flipping it in the header's opening { gives z, so the JSON no
      // longer parses.
      copy[c.offset] ^= 0x01;
    }
    EXPECT_EQ(errorOf(readWithKey(copy, dbKey)), c.want) << c.name;
  }
  EXPECT_EQ(errorOf(readWithKey(*file, randomKey(64))), "the backup password is incorrect or the file was changed")
      << "another key fails exactly like a changed byte";

  // Every byte counts, and no shorter file reads.
  for (size_t i = 0; i < file->size(); i++) {
    // Flipping the top bit of any single byte must fail, and so must every prefix of 0 to size − 1
    // bytes.
    SecureBytes copy = file->clone();
    copy[i] ^= 0x80;
    EXPECT_FALSE(readWithKey(copy, dbKey).ok()) << "byte " << i;
    SecureBytes prefix(file->data(), i);
    EXPECT_FALSE(readWithKey(prefix, dbKey).ok()) << "first " << i << " bytes";
  }
}

TEST(BackupFormat, HeaderLengthBounds) {
  SecureBytes dbKey = randomKey(64);
  // Builds the magic, a chosen header length and whatever bytes follow, without any sealing.
  auto withHeader = [](uint32_t h, const std::string& body) {
    return bytesOf(std::string(kBackupMagic) + be32Text(h) + body);
  };
  const std::string smallHeader = headerWithNonce(std::string(32, 'A'));
  // A header of exactly the largest size, valid JSON, followed by a (garbage) payload.
  std::string big = R"({"version":1,"nonce":")" + nonceText(reinterpret_cast<const uint8_t*>("012345678901234567890123"), 24) +
                    R"(","pad":")";
  // Sizes the pad so that the closing quote and brace end exactly at kMaxBackupHeaderSize.
  big += std::string(kMaxBackupHeaderSize - big.size() - 2, 'p') + "\"}";
  ASSERT_EQ(big.size(), kMaxBackupHeaderSize);

  struct Case {
    const char* name;
    SecureBytes file;
    const char* want;
  };
  // Magic plus length make 21 bytes, and anything shorter is not a backup at all. A length of 0 or
  // 1, one past the bound, nothing after the header, or a header that is not an object with
  // version 1 makes the file invalid. A header of exactly the bound is accepted, and only the
  // cipher then refuses the garbage payload.
  Case cases[] = {
      {"20 bytes", bytesOf(std::string(kBackupMagic) + "abc"), "this is not a Tovana backup"},
      {"21 bytes, H = 0", withHeader(0, ""), "the backup file is invalid"},
      {"H = 1", withHeader(1, "{" + std::string(40, 'x')), "the backup file is invalid"},
      {"H = 1,048,577", withHeader(kMaxBackupHeaderSize + 1, big + "  " + std::string(40, 'x')),
       "the backup file is invalid"},
      {"file ends right after the header", withHeader(static_cast<uint32_t>(smallHeader.size()), smallHeader),
       "the backup file is invalid"},
      {"header not an object", withHeader(2, "[]" + std::string(40, 'x')), "the backup file is invalid"},
      {"header version missing", withHeader(11, R"({"nonce":1})" + std::string(40, 'x')), "the backup file is invalid"},
      {"header version 2", withHeader(13, R"({"version":2})" + std::string(40, 'x')), "the backup file is invalid"},
      {"H = 1,048,576 passes to the cipher", withHeader(kMaxBackupHeaderSize, big + std::string(40, 'x')),
       "the backup password is incorrect or the file was changed"},
  };
  for (auto& c : cases) EXPECT_EQ(errorOf(readWithKey(c.file, dbKey)), c.want) << c.name;
}

TEST(BackupFormat, NonceAndPlaintextChecks) {
  SecureBytes dbKey = randomKey(64);
  // 25 random bytes, so that nonces one byte short and one byte long can be written; sealRaw
  // encrypts with the first 24.
  uint8_t nonce[25];
  ASSERT_TRUE(randomBytes(nonce, sizeof nonce).ok());
  const std::string db(300, 'q');
  const std::string sha = sha256Hex(reinterpret_cast<const uint8_t*>(db.data()), db.size());
  auto manifest = [&](const std::string& version, const std::string& digest) {
    return R"({"version":)" + version + R"(,"created_at":"2026-03-01T10:00:00Z","schema_version":3,"database_sha256":")" +
           digest + "\"}";
  };
  const std::string good = headerWithNonce(nonceText(nonce, 24));

  // Wrong nonce lengths and padding are reported as an invalid file rather than a failed
  // decryption, so they are checked before decrypting. The other cases reach the plaintext: too
  // short for its length field, a one-byte manifest, no database after it, bad or mistyped
  // manifest JSON, or a checksum that does not match. An upper-case checksum and manifest version
  // 2 are both read.
  struct Case {
    const char* name;
    std::string header;
    std::string plaintext;
    const char* want;
  } cases[] = {
      {"nonce of 23 bytes", headerWithNonce(nonceText(nonce, 23)), plaintextOf(manifest("1", sha), db),
       "the backup file is invalid"},
      {"nonce of 25 bytes", headerWithNonce(nonceText(nonce, 25)), plaintextOf(manifest("1", sha), db),
       "the backup file is invalid"},
      {"nonce with padding", headerWithNonce(nonceText(nonce, 24) + "="), plaintextOf(manifest("1", sha), db),
       "the backup file is invalid"},
      {"plaintext of 3 bytes", good, "abc", "the backup file is invalid"},
      {"manifest length 1", good, be32Text(1) + "{" + db, "the backup file is invalid"},
      {"no database after the manifest", good, plaintextOf(manifest("1", sha), ""), "the backup file is invalid"},
      {"manifest not JSON", good, plaintextOf("{not json}", db), "the backup manifest is invalid"},
      {"manifest member of the wrong type", good,
       plaintextOf(R"({"schema_version":"3","database_sha256":")" + sha + "\"}", db), "the backup manifest is invalid"},
      {"checksum of other bytes", good, plaintextOf(manifest("1", std::string(64, 'a')), db),
       "the backup database checksum is invalid"},
      {"checksum one digit short", good, plaintextOf(manifest("1", sha.substr(1)), db),
       "the backup database checksum is invalid"},
      {"upper-case checksum", good, plaintextOf(manifest("1", toUpperSimple(sha)), db), "ok"},
      {"manifest version 2", good, plaintextOf(manifest("2", sha), db), "ok"},
  };
  for (auto& c : cases) {
    auto r = readWithKey(sealRaw(c.header, c.plaintext, dbKey, nonce), dbKey);
    EXPECT_EQ(errorOf(r), c.want) << c.name;
    if (r.ok()) {
      EXPECT_EQ(r->database.view(), db) << c.name;
    }
  }
  // A version 2 manifest is read, and its version is kept as 2.
  auto v2 = readWithKey(sealRaw(good, plaintextOf(manifest("2", sha), db), dbKey, nonce), dbKey);
  ASSERT_TRUE(v2.ok());
  EXPECT_EQ(v2->manifest.version, 2);
}

// Destinations are trimmed and get ".tovana-backup" appended unless they already end with it in
// any case. ".zip" is kept and extended, and a dot in a folder name, with either kind of slash, is
// not taken as an extension. A blank path gives an empty result.
TEST(BackupFormat, DestinationExtensionRule) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"D:\\saves\\backup", "D:\\saves\\backup.tovana-backup"},
      {"backup.TOVANA-BACKUP", "backup.TOVANA-BACKUP"},
      {"backup.zip", "backup.zip.tovana-backup"},
      {"ver2.0\\backup", "ver2.0\\backup.tovana-backup"},
      {"/home/a/ver2.0/backup", "/home/a/ver2.0/backup.tovana-backup"},
      {"  /tmp/x.tovana-backup \n", "/tmp/x.tovana-backup"},
      {" \t ", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(backupDestinationPath(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace tovana::storage
