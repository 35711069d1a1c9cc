#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sqlite3.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "common/files.h"
#include "common/ids.h"
#include "common/secure_bytes.h"
#include "storage/store.h"
#include "storage/xts_cipher.h"
#include "storage/xts_vfs.h"
#include "support/test_support.h"

using namespace tovana;
using namespace tovana::storage;
using tovana::testing::TempDir;

namespace {

// Parses pairs of hex digits in base 16, so "0aff" gives {0x0a, 0xff}; a trailing odd digit is
// dropped because the loop needs i + 1 < size.
std::vector<uint8_t> unhex(const std::string& hex) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

// Byte i is seed + 7i modulo 256, so seed 1 gives 1, 8, 15, and so on. Byte 32 differs from byte 0
// by 224, so the two 32-byte halves never match, and setKey refuses keys whose halves match.
SecureBytes testKey(uint8_t seed) {
  SecureBytes k(64);
  for (size_t i = 0; i < k.size(); i++) k[i] = static_cast<uint8_t>(seed + i * 7);
  return k;
}

// The IEEE 1619 XTS-AES-256 vector with a 512-byte data unit and sequence number 0xff.
const char* kVectorKey =
    "2718281828459045235360287471352662497757247093699959574966967627"
    "3141592653589793238462643383279502884197169399375105820974944592";
// The expected 512 bytes of ciphertext for the key above, with plaintext byte i equal to i mod 256
// and tweak 0xff.
const char* kVectorCipher =
    "1c3b3a102f770386e4836c99e370cf9bea00803f5e482357a4ae12d414a3e63b5d31e276f8fe4a8d66b317f9ac683f44"
    "680a86ac35adfc3345befecb4bb188fd5776926c49a3095eb108fd1098baec70aaa66999a72a82f27d848b21d4a741b0"
    "c5cd4d5fff9dac89aeba122961d03a757123e9870f8acf1000020887891429ca2a3e7a7d7df7b10355165c8b9a6d0a7d"
    "e8b062c4500dc4cd120c0f7418dae3d0b5781c34803fa75421c790dfe1de1834f280d7667b327f6c8cd7557e12ac3a0f"
    "93ec05c52e0493ef31a12d3d9260f79a289d6a379bc70c50841473d1a8cc81ec583e9645e07b8d9670655ba5bbcfecc6"
    "dc3966380ad8fecb17b6ba02469a020a84e18e8f84252070c13e9f1f289be54fbc481457778f616015e1327a02b140f1"
    "505eb309326d68378f8374595c849d84f4c333ec4423885143cb47bd71c5edae9be69a2ffeceb1bec9de244fbe15992b"
    "11b77c040f12bd8f6a975a44a0f90c29a9abc3d4d893927284c58754cce294529f8614dcd2aba991925fedc4ae74ffac"
    "6e333b93eb4aff0479da9a410e4450e0dd7ae4c6e2910900575da401fc07059f645e8b7e9bfdef33943054ff84011493"
    "c27b3429eaedb4ed5376441a77ed43851ad77f16f541dfd269d50d6a5f14fb0aab1cbb4c1550be97f7ab4066193c4caa"
    "773dad38014bd2092fa755c824bb5e54c4f36ffda9fcea70b9c6e693e148c151";

TEST(XtsCipher, MatchesTheStandardVectorAndBindsEachSectorToItsIndex) {
  auto key = unhex(kVectorKey);
  std::vector<uint8_t> plain(512);
  // Bytes 0..255 twice, the plaintext the vector was made from.
  for (size_t i = 0; i < plain.size(); i++) plain[i] = static_cast<uint8_t>(i);
  XtsCipher c;
  ASSERT_TRUE(c.setKey(key.data(), key.size()).ok());

  std::vector<uint8_t> out(512);
  // The first argument is the sector index used as the tweak.
  ASSERT_TRUE(c.encrypt(0xff, plain.data(), out.data(), out.size()));
  EXPECT_EQ(out, unhex(kVectorCipher));

  std::vector<uint8_t> back(512);
  ASSERT_TRUE(c.decrypt(0xff, out.data(), back.data(), back.size()));
  EXPECT_EQ(back, plain);
  // The same ciphertext read back at another index is garbage.
  ASSERT_TRUE(c.decrypt(0xfe, out.data(), back.data(), back.size()));
  // Tweak 0xfe differs from 0xff only in its low bit, and the output must still change.
  EXPECT_NE(back, plain);

  // Several sectors at once are each encrypted under their own index, in place.
  std::vector<uint8_t> two(1024);
  // The first sector stays zero. Starting at index 0xfe puts the copied plaintext in the second
  // sector, index 0xff, so that half alone must equal the vector.
  std::memcpy(two.data() + 512, plain.data(), 512);
  ASSERT_TRUE(c.encrypt(0xfe, two.data(), two.data(), two.size()));
  EXPECT_EQ(std::vector<uint8_t>(two.begin() + 512, two.end()), unhex(kVectorCipher));
}

// The library's own XTS, one sector per call: the reference for the multi-sector passes.
std::vector<uint8_t> referenceXts(const std::vector<uint8_t>& key, bool encrypt, uint64_t sector,
                                  const uint8_t* in, size_t size) {
  // A 64-byte key selects AES-256-XTS. Any other size selects AES-128-XTS, and the tests only pass
  // 32 bytes.
  const EVP_CIPHER* cipher = key.size() == 64 ? EVP_aes_256_xts() : EVP_aes_128_xts();
  std::vector<uint8_t> out(size);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  // Each 512-byte sector gets a fresh init whose IV holds the sector index in its low 8 bytes,
  // little-endian, with the high 8 bytes zero. size is expected to be a whole number of sectors.
  for (size_t off = 0; off < size; off += 512, sector++) {
    uint8_t iv[16] = {0};
    for (int b = 0; b < 8; b++) iv[b] = static_cast<uint8_t>(sector >> (8 * b));
    int outl = 0;
    // EXPECT rather than ASSERT, because gtest's ASSERT macros can only return from a void
    // function.
    EXPECT_EQ(EVP_CipherInit_ex(ctx, cipher, nullptr, key.data(), iv, encrypt ? 1 : 0), 1);
    EXPECT_EQ(EVP_CipherUpdate(ctx, out.data() + off, &outl, in + off, 512), 1);
    EXPECT_EQ(outl, 512);
  }
  EVP_CIPHER_CTX_free(ctx);
  return out;
}

TEST(XtsCipher, MultiSectorPassesEqualTheLibraryXtsSectorBySector) {
  // A fixed seed keeps every key, start index and length the same on each run.
  std::mt19937_64 rng(99);
  // Indexes near and above 2^32 (a buffer may straddle it) and far above.
  const uint64_t starts[] = {0, 1, 0xffffffffULL - 3, 0x100000000ULL, 0x123456789abcULL, ~0ULL - 300};
  // Both AES-256 (64-byte key) and AES-128 (32-byte key) are covered.
  for (size_t keySize : {size_t{64}, size_t{32}}) {
    std::vector<uint8_t> key(keySize);
    for (auto& b : key) b = static_cast<uint8_t>(rng());
    XtsCipher c;
    ASSERT_TRUE(c.setKey(key.data(), key.size()).ok());
    for (int round = 0; round < 40; round++) {
      SCOPED_TRACE(::testing::Message() << "key " << keySize << " round " << round);
      // The first six rounds use the listed edge indexes. Later rounds use a random 64-bit index.
      const uint64_t sector = round < 6 ? starts[round] : rng();
      // Up to 150 sectors: calls that span several internal passes too.
      const size_t size = 512 * (round % 5 == 4 ? 1 + rng() % 150 : 1 + rng() % 9);
      // One spare byte so that misaligned buffers are covered.
      std::vector<uint8_t> plain(size + 1), buf(size + 1);
      for (auto& b : plain) b = static_cast<uint8_t>(rng());
      // Alternates 0 and 1. Even rounds read the plaintext aligned and write one byte in, odd
      // rounds the reverse, so one side is always misaligned.
      const size_t skew = round % 2;
      auto want = referenceXts(key, true, sector, plain.data() + skew, size);

      ASSERT_TRUE(c.encrypt(sector, plain.data() + skew, buf.data() + (1 - skew), size));
      EXPECT_EQ(std::vector<uint8_t>(buf.begin() + (1 - skew), buf.begin() + (1 - skew) + size), want);

      // In-place encryption of the same bytes must give the same result as the out-of-place call.
      std::vector<uint8_t> inPlace(plain.begin() + skew, plain.begin() + skew + size);
      ASSERT_TRUE(c.encrypt(sector, inPlace.data(), inPlace.data(), size));
      EXPECT_EQ(inPlace, want);
      // Decrypting with the reference restores the plaintext, so a mismatch above is the cipher's
      // fault and not the reference's.
      EXPECT_EQ(referenceXts(key, false, sector, want.data(), size),
                std::vector<uint8_t>(plain.begin() + skew, plain.begin() + skew + size));
      ASSERT_TRUE(c.decrypt(sector, inPlace.data(), inPlace.data(), size));
      EXPECT_EQ(inPlace, std::vector<uint8_t>(plain.begin() + skew, plain.begin() + skew + size));
    }
  }
}

// 64 bytes of 0x42 have equal halves. 48 bytes is neither 32 nor 64.
TEST(XtsCipher, RefusesKeysThatAreNotValidXtsKeys) {
  std::vector<uint8_t> equal(64, 0x42);
  std::vector<uint8_t> shortKey(48, 1);
  XtsCipher c;
  EXPECT_FALSE(c.setKey(equal.data(), equal.size()).ok());
  EXPECT_FALSE(c.setKey(shortKey.data(), shortKey.size()).ok());
  // After two refused keys the cipher holds none, and encrypt reports failure instead of producing
  // output.
  EXPECT_FALSE(c.ready());
  std::vector<uint8_t> buf(512);
  EXPECT_FALSE(c.encrypt(0, buf.data(), buf.data(), buf.size()));
}

// A raw file of the layer, driven the way the engine drives it.
class LayerFile {
 public:
  // Registration must succeed even when repeated, because every LayerFile and openRaw calls it.
  // The vector starts zeroed, so pMethods stays null if xOpen fails.
  LayerFile(const char* name, int flags) {
    EXPECT_TRUE(registerXtsVfs().ok());
    vfs_ = sqlite3_vfs_find(kXtsVfsName);
    mem_.resize(static_cast<size_t>(vfs_->szOsFile));
    rc_ = vfs_->xOpen(vfs_, name, file(), flags, nullptr);
  }
  // xOpen leaves pMethods null on failure, and only an opened file is closed.
  ~LayerFile() {
    if (file()->pMethods != nullptr) file()->pMethods->xClose(file());
  }
  sqlite3_file* file() { return reinterpret_cast<sqlite3_file*>(mem_.data()); }
  const sqlite3_io_methods* io() { return file()->pMethods; }
  int openRc() const { return rc_; }
  int pragma(const char* name, const char* value, std::string* answer = nullptr) {
    char* args[3] = {nullptr, const_cast<char*>(name), const_cast<char*>(value)};
    int rc = io()->xFileControl(file(), SQLITE_FCNTL_PRAGMA, args);
    if (answer != nullptr) *answer = args[0] != nullptr ? args[0] : "";
    sqlite3_free(args[0]);
    return rc;
  }

 private:
  sqlite3_vfs* vfs_;
  std::vector<uint64_t> mem_;  // aligned storage for the file object
  // xOpen's result. Callers check it before io(), which is null when the open failed.
  int rc_;
};

// Hex text of a key: 128 digits for the 64-byte test keys.
std::string hexOf(const SecureBytes& k) { return hexEncode(k.data(), k.size()); }

TEST(XtsLayer, PartialWritesAndReadsMatchAPlainModel) {
  TempDir dir;
  const int mainFlags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_MAIN_DB;
  const int tempFlags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_DELETEONCLOSE |
                        SQLITE_OPEN_TEMP_JOURNAL;
  std::string path = dir.file("model.db");
  for (bool temporary : {false, true}) {
    SCOPED_TRACE(temporary ? "nameless temporary file" : "main database file");
    LayerFile f(temporary ? nullptr : path.c_str(), temporary ? tempFlags : mainFlags);
    ASSERT_EQ(f.openRc(), SQLITE_OK);
    if (!temporary) {
      std::string answer;
      ASSERT_EQ(f.pragma("hexkey", hexOf(testKey(1)).c_str(), &answer), SQLITE_OK);
      EXPECT_EQ(answer, "ok");
    }
    // Durability: the engine must see no atomic or power-safe writes and whole-sector sizes.
    int sector = f.io()->xSectorSize(f.file());
    EXPECT_EQ(sector % 512, 0);
    EXPECT_EQ(f.io()->xDeviceCharacteristics(f.file()) &
                  (SQLITE_IOCAP_POWERSAFE_OVERWRITE | SQLITE_IOCAP_ATOMIC | SQLITE_IOCAP_ATOMIC512 |
                   SQLITE_IOCAP_ATOMIC4K | SQLITE_IOCAP_BATCH_ATOMIC | SQLITE_IOCAP_SAFE_APPEND),
              0);

    // A different seed per pass gives each file its own sequence.
    std::mt19937 rng(temporary ? 7 : 11);
    std::vector<uint8_t> model;
    for (int round = 0; round < 300; round++) {
      // Writes overwrite or extend; the engine never leaves holes behind the end of a file.
      size_t off = rng() % (std::min<size_t>(model.size(), 6000) + 1), len = 1 + rng() % 1500;
      // A sector start at or before the end. With a model size of 1300, the choices are 0, 512 and
      // 1024.
      size_t alignedOff = (rng() % (model.size() / 512 + 1)) * 512;
      switch (round % 4) {
        case 1: off = alignedOff, len = 512 * (1 + rng() % 4); break;  // whole sectors
        case 2: off = alignedOff; break;                              // starts on a sector
        // Runs to the next sector boundary, and maybe one sector further: off 700 gives len 324
        // (ending at 1024) or 836 (ending at 1536).
        case 3: len = 512 - off % 512 + 512 * (rng() % 2); break;      // ends on a sector
        default: break;
      }
      std::vector<uint8_t> data(len);
      for (auto& b : data) b = static_cast<uint8_t>(rng());
      ASSERT_EQ(f.io()->xWrite(f.file(), data.data(), static_cast<int>(len), static_cast<sqlite3_int64>(off)),
                SQLITE_OK);
      // Growth is zero-filled in the model, matching what the layer returns for unwritten bytes.
      if (model.size() < off + len) model.resize(off + len, 0);
      std::memcpy(model.data() + off, data.data(), len);
      // The model keeps bytes 2000..2047, so the layer must keep the rest of that last sector too.
      if (round == 150) {
        // Truncation keeps whole sectors: the cut lands on the next multiple of 512.
        ASSERT_EQ(f.io()->xTruncate(f.file(), 2000), SQLITE_OK);
        model.resize(2048);
      }

      sqlite3_int64 size = 0;
      ASSERT_EQ(f.io()->xFileSize(f.file(), &size), SQLITE_OK);
      ASSERT_EQ(size % 512, 0);
      // Model size rounded up to whole sectors: 1300 bytes of model means a 1536-byte file.
      ASSERT_EQ(static_cast<size_t>(size), (model.size() + 511) / 512 * 512);

      // roff may reach up to 599 bytes past the model's end, so reads past the file end are
      // covered.
      size_t roff = rng() % (model.size() + 600), rlen = 1 + rng() % 1200;
      // 0xee marks bytes the read left untouched. Every byte must come back either as data or as
      // zero.
      std::vector<uint8_t> got(rlen, 0xee);
      int rc = f.io()->xRead(f.file(), got.data(), static_cast<int>(rlen), static_cast<sqlite3_int64>(roff));
      std::vector<uint8_t> want(rlen, 0);
      size_t fileEnd = static_cast<size_t>(size);
      // Bytes past the model but inside the last sector read as zero padding. Bytes past the file
      // end stay zero, because the engine requires a short read to zero-fill what it could not
      // return.
      for (size_t i = 0; i < rlen && roff + i < fileEnd; i++) want[i] = roff + i < model.size() ? model[roff + i] : 0;
      // Any read that runs past the file end must report a short read, even when part of it was
      // returned.
      ASSERT_EQ(rc, roff + rlen <= fileEnd ? SQLITE_OK : SQLITE_IOERR_SHORT_READ) << "round " << round;
      ASSERT_EQ(got, want) << "round " << round;
    }
  }
}

TEST(XtsLayer, AnotherWriterIsSeenOnceALockChanges) {
  // The layer keeps the plaintext of the last partly written sector; another connection's write
  // to that sector must be read back as soon as a lock was taken or released in between.
  TempDir dir;
  std::string path = dir.file("shared.db");
  std::string hex = hexOf(testKey(5));
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_MAIN_DB;
  LayerFile a(path.c_str(), flags), b(path.c_str(), flags);
  ASSERT_EQ(a.pragma("hexkey", hex.c_str()), SQLITE_OK);
  ASSERT_EQ(b.pragma("hexkey", hex.c_str()), SQLITE_OK);
  auto write = [](LayerFile& f, char c, int n, int off) {
    std::string data(static_cast<size_t>(n), c);
    ASSERT_EQ(f.io()->xWrite(f.file(), data.data(), n, off), SQLITE_OK);
  };
  // a writes 0..99 in sector 0.
  write(a, 'a', 100, 0);  // a keeps sector 0 and knows the file is one sector long
  // b's writes land in both sectors behind a's back, making the file two sectors long.
  write(b, 'b', 50, 200);
  write(b, 'd', 50, 600);
  // The lock change must make a drop its kept copy of sector 0 and its one-sector view of the
  // file's length.
  ASSERT_EQ(a.io()->xLock(a.file(), SQLITE_LOCK_SHARED), SQLITE_OK);
  // Must merge into b's version of sector 0, keeping b's 'b' bytes at 200..249.
  write(a, 'c', 10, 20);
  // Sector 1 exists only through b's write, so a must read it from disk before merging.
  write(a, 'e', 10, 700);
  ASSERT_EQ(a.io()->xUnlock(a.file(), SQLITE_LOCK_NONE), SQLITE_OK);
  std::string got(1024, '?');
  ASSERT_EQ(b.io()->xRead(b.file(), got.data(), 1024, 0), SQLITE_OK);
  auto run = [](char c, size_t n) { return std::string(n, c); };
  // Layout: a 0..19, c 20..29, a 30..99, zero 100..199, b 200..249, zero to 600 (the sector
  // boundary at 512 splits 262 and 88), d 600..649, zero 650..699, e 700..709, zero to 1024.
  EXPECT_EQ(got, run('a', 20) + run('c', 10) + run('a', 70) + run('\0', 100) + run('b', 50) + run('\0', 262) +
                     run('\0', 88) + run('d', 50) + run('\0', 50) + run('e', 10) + run('\0', 314));
}

TEST(XtsLayer, WithoutAKeyOnlyTheHeaderProbeIsAnswered) {
  TempDir dir;
  std::string path = dir.file("locked.db");
  // The file holds bytes the layer cannot decrypt, since no key is given.
  tovana::testing::writeAll(path, std::string(4096, 'x'));
  LayerFile f(path.c_str(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_MAIN_DB);
  ASSERT_EQ(f.openRc(), SQLITE_OK);
  std::vector<uint8_t> buf(512, 0xaa);
  // A 100-byte read at offset 0, the engine's header probe, comes back short and zero-filled
  // instead of exposing undecrypted bytes.
  EXPECT_EQ(f.io()->xRead(f.file(), buf.data(), 100, 0), SQLITE_IOERR_SHORT_READ);
  EXPECT_EQ(buf[0], 0);
  EXPECT_EQ(buf[99], 0);
  // Every other read fails as cannot-open, whether at offset 0 or elsewhere.
  EXPECT_EQ(f.io()->xRead(f.file(), buf.data(), 512, 0), SQLITE_CANTOPEN);
  EXPECT_EQ(f.io()->xRead(f.file(), buf.data(), 100, 512), SQLITE_CANTOPEN);
  EXPECT_EQ(f.io()->xWrite(f.file(), buf.data(), 512, 0), SQLITE_READONLY);
  // A refused write leaves the file byte for byte as it was.
  EXPECT_EQ(tovana::testing::readAll(path), std::string(4096, 'x'));
}

TEST(XtsLayer, HexkeyAnswers) {
  TempDir dir;
  std::string path = dir.file("keys.db");
  std::string good = hexOf(testKey(3));
  std::string upper = good;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  // 128 valid hex digits whose two halves are equal, which the layer refuses as an XTS key.
  std::string equalHalves = std::string(64, '5') + std::string(64, '5');
  struct Case {
    const char* name;
    std::string first;
    int firstRc;
    std::string second;  // empty: no second entry
    int secondRc;
  } cases[] = {
      {"valid key in upper-case digits", upper, SQLITE_OK, good, SQLITE_OK},
      {"equal halves", equalHalves, SQLITE_IOERR, good, SQLITE_OK},
      {"too short", good.substr(0, 126), SQLITE_IOERR, "", 0},
      {"not hexadecimal", std::string(127, 'a') + "g", SQLITE_IOERR, "", 0},
      {"same key again", good, SQLITE_OK, good, SQLITE_OK},
      {"another key once entered", good, SQLITE_OK, hexOf(testKey(4)), SQLITE_ERROR},
  };
  // Each case opens the file afresh, and nothing is ever written to it. A key entered in one case
  // therefore does not carry over to the next open.
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    LayerFile f(path.c_str(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_MAIN_DB);
    ASSERT_EQ(f.openRc(), SQLITE_OK);
    std::string answer;
    EXPECT_EQ(f.pragma("hexkey", c.first.c_str(), &answer), c.firstRc);
    if (c.firstRc == SQLITE_OK) {
      EXPECT_EQ(answer, "ok");
    }
    if (!c.second.empty()) {
      EXPECT_EQ(f.pragma("HEXKEY", c.second.c_str()), c.secondRc);
    }
  }
  // Other pragmas are not the layer's.
  LayerFile f(path.c_str(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_MAIN_DB);
  EXPECT_EQ(f.pragma("cache_size", "10"), SQLITE_NOTFOUND);
}

// An engine connection on the layer, keyed through the SQL pragma.
sqlite3* openRaw(const std::string& path, const SecureBytes& key) {
  EXPECT_TRUE(registerXtsVfs().ok());
  sqlite3* db = nullptr;
  EXPECT_EQ(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, kXtsVfsName), SQLITE_OK);
  std::string sql = "PRAGMA hexkey='" + hexOf(key) + "'";
  EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
  return db;
}

void execOk(sqlite3* db, const std::string& sql) {
  char* err = nullptr;
  int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err);
  // Prints the engine's error text and the failing statement next to the return code.
  EXPECT_EQ(rc, SQLITE_OK) << (err != nullptr ? err : "") << " in " << sql;
  sqlite3_free(err);
}

// A string that can only appear in the files if row text were stored in the clear.
const std::string kMarker = "ZEBRA-MARKER-7Q";

void expectNoPlaintext(const std::string& path) {
  SCOPED_TRACE(path);
  std::string bytes = tovana::testing::readAll(path);
  ASSERT_FALSE(bytes.empty());
  EXPECT_EQ(bytes.size() % 512, 0u);
  EXPECT_EQ(bytes.find(kMarker), std::string::npos);
  // A plain SQLite database begins with this 16-byte header, so a match would mean sector 0 was
  // left unencrypted.
  EXPECT_NE(bytes.substr(0, 16), std::string("SQLite format 3\0", 16));
}

TEST(XtsLayer, DatabaseLogAndJournalHoldNoPlainContent) {
  TempDir dir;
  SecureBytes key = testKey(9);
  {
    // Write-ahead log: kept open so the log still holds the frames.
    std::string path = dir.file("wal.db");
    sqlite3* db = openRaw(path, key);
    // With autocheckpoint off, the inserted rows stay in the log until the explicit checkpoint
    // below.
    execOk(db, "PRAGMA synchronous=OFF; PRAGMA journal_mode=WAL; PRAGMA wal_autocheckpoint=0; CREATE TABLE t(v TEXT)");
    for (int i = 0; i < 200; i++) execOk(db, "INSERT INTO t VALUES('" + kMarker + std::to_string(i) + "')");
    // More than 4096 bytes means frames really were written before the log is checked.
    ASSERT_GT(tovana::testing::readAll(path + "-wal").size(), 4096u);
    expectNoPlaintext(path + "-wal");
    // Copies the frames into the database so that the main file holds the marker rows too.
    execOk(db, "PRAGMA wal_checkpoint(PASSIVE)");
    expectNoPlaintext(path);
    sqlite3_close(db);
  }
  {
    // Rollback journal kept after commit: it holds the old images of the rewritten pages.
    std::string path = dir.file("journal.db");
    sqlite3* db = openRaw(path, key);
    // PERSIST keeps the journal file after each commit instead of deleting it.
    execOk(db, "PRAGMA synchronous=OFF; PRAGMA journal_mode=PERSIST; CREATE TABLE t(v TEXT)");
    execOk(db, "BEGIN");
    for (int i = 0; i < 200; i++) execOk(db, "INSERT INTO t VALUES('" + kMarker + std::to_string(i) + "')");
    execOk(db, "COMMIT");
    // Rewrites every row, so the journal now holds old page images that contain the marker.
    execOk(db, "UPDATE t SET v = 'gone'");
    ASSERT_TRUE(pathExists(path + "-journal"));
    expectNoPlaintext(path + "-journal");
    expectNoPlaintext(path);
    sqlite3_stmt* st = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT count(*) FROM t WHERE v = 'gone'", -1, &st, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
    // The updated rows read back through the layer, so encryption has not lost any writes.
    EXPECT_EQ(sqlite3_column_int(st, 0), 200);
    sqlite3_finalize(st);
    sqlite3_close(db);
  }
}

TEST(XtsLayer, TwoConnectionsWritingInTurnKeepEveryCommit) {
  // Each connection keeps the last partly written sector of a log or journal in memory; a
  // commit of the other connection in between must never be overwritten from that copy.
  TempDir dir;
  SecureBytes key = testKey(13);
  // The log and both journal modes each keep a partial sector in memory.
  for (const char* mode : {"WAL", "DELETE", "PERSIST"}) {
    SCOPED_TRACE(mode);
    std::string path = dir.file(std::string(mode) + ".db");
    sqlite3* a = openRaw(path, key);
    execOk(a, std::string("PRAGMA synchronous=OFF; PRAGMA journal_mode=") + mode + "; CREATE TABLE t(who TEXT, v BLOB)");
    sqlite3* b = openRaw(path, key);
    execOk(b, std::string("PRAGMA synchronous=OFF; PRAGMA journal_mode=") + mode);
    sqlite3_busy_timeout(a, 5000);
    sqlite3_busy_timeout(b, 5000);
    for (int i = 0; i < 60; i++) {
      // Connections take turns, so each commit follows one by the other connection.
      sqlite3* db = i % 2 ? b : a;
      // Blob sizes are 100 + (37i mod 3000): i = 5 gives 285. Rows therefore end at varied offsets
      // within a sector.
      execOk(db, "INSERT INTO t VALUES('" + std::to_string(i) + "', randomblob(" + std::to_string(100 + i * 37 % 3000) +
                     "))");
      // Every seventh round rewrites a third of the rows, rewriting pages that already hold data.
      if (i % 7 == 6) execOk(db, "UPDATE t SET v = randomblob(length(v)) WHERE rowid % 3 = 0");
      if (i % 20 == 19) execOk(db, "PRAGMA wal_checkpoint(RESTART)");
    }
    sqlite3_close(b);
    sqlite3_stmt* st = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(a, "SELECT count(*), (SELECT integrity_check FROM pragma_integrity_check) FROM t",
                                 -1, &st, nullptr),
              SQLITE_OK);
    ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
    // 60 rows means no commit by either connection was overwritten.
    EXPECT_EQ(sqlite3_column_int(st, 0), 60);
    EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(st, 1)), "ok");
    sqlite3_finalize(st);
    sqlite3_close(a);
    // A fresh connection sees the same from the files alone.
    sqlite3* c = openRaw(path, key);
    ASSERT_EQ(sqlite3_prepare_v2(c, "SELECT count(*) FROM t", -1, &st, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
    EXPECT_EQ(sqlite3_column_int(st, 0), 60);
    sqlite3_finalize(st);
    sqlite3_close(c);
  }
}

TEST(XtsLayer, FilesCopiedRightAfterACommitHoldThatCommit) {
  // The layer holds the last partial sector of a log or journal back until the next write; a
  // commit must still be complete in the files the moment it returns, as after a crash.
  TempDir dir;
  SecureBytes key = testKey(17);
  // FULL and NORMAL issue different syncs around commits.
  for (const char* sync : {"FULL", "NORMAL"}) {
    SCOPED_TRACE(sync);
    std::string path = dir.file(std::string("live-") + sync + ".db");
    sqlite3* db = openRaw(path, key);
    execOk(db, std::string("PRAGMA journal_mode=WAL; PRAGMA wal_autocheckpoint=0; PRAGMA synchronous=") + sync +
                   "; CREATE TABLE t(v BLOB)");
    for (int i = 1; i <= 12; i++) {
      // Now and then a commit of megabytes, whose frames the layer writes out in several runs.
      const int bytes = i % 5 == 3 ? 2'500'000 + i * 4099 : 37 + i * 911 % 5000;
      execOk(db, "INSERT INTO t VALUES(randomblob(" + std::to_string(bytes) + "))");
      if (i % 4 == 0) execOk(db, "UPDATE t SET v = randomblob(length(v) + 3) WHERE rowid % 2 = 0");
      std::string copy = dir.file(std::string("copy-") + sync + std::to_string(i) + ".db");
      // Copying while the connection stays open acts like a crash snapshot. Any sector the layer
      // still held back would be missing from the copy.
      tovana::testing::writeAll(copy, tovana::testing::readAll(path));
      tovana::testing::writeAll(copy + "-wal", tovana::testing::readAll(path + "-wal"));
      EXPECT_EQ(tovana::testing::readAll(copy + "-wal").size() % 512, 0u);
      sqlite3* c = openRaw(copy, key);
      sqlite3_stmt* st = nullptr;
      ASSERT_EQ(sqlite3_prepare_v2(c, "SELECT count(*), (SELECT integrity_check FROM pragma_integrity_check) FROM t",
                                   -1, &st, nullptr),
                SQLITE_OK);
      ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
      // The copy must contain every commit made so far, i rows after round i.
      EXPECT_EQ(sqlite3_column_int(st, 0), i);
      EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(st, 1)), "ok");
      sqlite3_finalize(st);
      sqlite3_close(c);
    }
    sqlite3_close(db);
  }
}

TEST(XtsLayer, AnIndependentDecryptionReadsTheDatabase) {
  TempDir dir;
  // kWorkspaceDatabaseName is used as the file name here, and openEncryptedStore opens the file at
  // that path with the same test key.
  std::string path = dir.file(kWorkspaceDatabaseName);
  SecureBytes key = testKey(21);
  auto ctx = Context::background();
  {
    auto s = openEncryptedStore(ctx, path, key);
    ASSERT_TRUE(s.ok()) << s.error().text();
    auto w = (*s)->withConn(ctx, [](Conn& c) -> Status {
      TOVANA_TRY(c.exec("CREATE TABLE probe(v TEXT)"));
      // The marker rows later let the script show that it decrypted real table content.
      for (int i = 0; i < 50; i++) TOVANA_TRY(c.run("INSERT INTO probe VALUES(?)", kMarker + std::to_string(i)));
      return {};
    });
    ASSERT_TRUE(w.ok()) << w.error().text();
    // Closing the store before the file is read and decrypted outside the layer.
    ASSERT_TRUE((*s)->Close().ok());
  }
  expectNoPlaintext(path);

  // Decrypt every sector with the sector index as the tweak, then let the system's own engine
  // read the result.
  std::string script = dir.file("decrypt.py");
  // The script decrypts each 512-byte sector with its index as a 16-byte little-endian tweak and
  // the full 64-byte key as AES-256-XTS. It checks the plain header, then reads the probe rows and
  // schema_migrations with Python's own sqlite3 module.
  tovana::testing::writeAll(script, R"PY(
import sys, sqlite3
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
key = bytes.fromhex(sys.argv[1])
data = open(sys.argv[2], 'rb').read()
out = bytearray()
for n in range(len(data) // 512):
    d = Cipher(algorithms.AES(key), modes.XTS(n.to_bytes(16, 'little'))).decryptor()
    out += d.update(data[512 * n:512 * n + 512]) + d.finalize()
assert out[:16] == b'SQLite format 3\x00', out[:16]
open(sys.argv[3], 'wb').write(out)
con = sqlite3.connect(sys.argv[3])
rows = [r[0] for r in con.execute('SELECT v FROM probe ORDER BY rowid')]
versions = [r[0] for r in con.execute('SELECT version FROM schema_migrations ORDER BY version')]
print(len(rows), rows[0], rows[-1], versions)
)PY");
  std::string out;
  // Runs under the interpreter named by oraclePython. 2>&1 captures the script's errors in out for
  // the failure message.
  int rc = tovana::testing::runCommand(tovana::testing::oraclePython() + " " + script + " " + hexOf(key) + " " + path +
                                           " " + dir.file("plain.db") + " 2>&1",
                                       &out);
  ASSERT_EQ(rc, 0) << out;
  // 50 rows, first and last marker, and the migration versions 1, 2 and 3 the store recorded.
  EXPECT_EQ(out, "50 " + kMarker + "0 " + kMarker + "49 [1, 2, 3]\n");
}

}  // namespace
