#include "storage/xts_cipher.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <new>
#include <numeric>

#include "common/secure_bytes.h"

// One copy per vector width, chosen when the program loads; Windows executables have no such
// loader-time choice, so they keep the baseline one.
#ifdef _WIN32
#define TOVANA_WIDEST_VECTORS
#else
#define TOVANA_WIDEST_VECTORS __attribute__((target_clones("avx512f", "avx2", "default")))
#endif

namespace tovana::storage {

// XTS written out over the plain block cipher: for sector n, T = E_K2(n as 16 little-endian
// bytes); block i of the sector is C_i = E_K1(P_i ^ T_i) ^ T_i with T_0 = T and T_{i+1} = T_i
// times x in GF(2^128). A 512-byte sector is 32 whole blocks, so no ciphertext stealing occurs.
// The output is bit for bit the library's own XTS; the gain is one cipher call per pass over many
// sectors instead of a re-initialisation per sector.

namespace {

constexpr size_t kBlock = 16;
constexpr size_t kBlocksPerSector = kXtsSectorSize / kBlock;
// Sectors per pass (a page and a log frame fit in one); the data and the block tweaks stay in
// the processor's cache between the passes.
constexpr size_t kChunkSectors = 16;

void storeLE(uint8_t* p, uint64_t v) {
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(p, &v, 8);
  } else {
    for (int b = 0; b < 8; b++) p[b] = static_cast<uint8_t>(v >> (8 * b));
  }
}

uint64_t loadLE(const uint8_t* p) {
  uint64_t v = 0;
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(&v, p, 8);
  } else {
    for (int b = 7; b >= 0; b--) v = (v << 8) | p[b];
  }
  return v;
}

struct Tweak {
  uint64_t lo, hi;
  // Times x in GF(2^128): the bit shifted out at the top folds back as x^7 + x^2 + x + 1.
  void timesX() {
    const uint64_t carry = hi >> 63;
    hi = (hi << 1) | (lo >> 63);
    lo = (lo << 1) ^ (0x87 & (0 - carry));
  }
  void store(uint8_t* p) const {
    storeLE(p, lo);
    storeLE(p + 8, hi);
  }
};

// Expands each sector tweak T into the 32 block tweaks T * x^i of its sector. Plain 64-bit steps:
// each tweak depends on the one before, and a vector form of the chain spends its time moving
// lanes through memory (it ran at a third of this speed).
void expandTweaks(const uint8_t* tweaks, uint8_t* mask, size_t n) {
  for (size_t j = 0; j < n; j++) {
    Tweak t{loadLE(tweaks + j * kBlock), loadLE(tweaks + j * kBlock + 8)};
    uint8_t* m = mask + j * kXtsSectorSize;
    for (size_t i = 0; i < kBlocksPerSector; i++, m += kBlock) {
      t.store(m);
      t.timesX();
    }
  }
}

// 64 bytes at a time; the wider clones run where the processor has the instructions.
using Lanes = uint64_t __attribute__((vector_size(64)));

// out = in ^ mask over whole sectors; `in` may be `out`.
TOVANA_WIDEST_VECTORS void xorMask(const uint8_t* in, const uint8_t* mask,
                                                                           uint8_t* out, size_t size) {
  for (size_t k = 0; k < size; k += sizeof(Lanes)) {
    Lanes a, m;
    std::memcpy(&a, in + k, sizeof a);
    std::memcpy(&m, mask + k, sizeof m);
    a ^= m;
    std::memcpy(out + k, &a, sizeof a);
  }
}

EVP_CIPHER_CTX* blockCipher(const EVP_CIPHER* cipher, const uint8_t* key, int encrypt) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (ctx == nullptr) return nullptr;
  if (EVP_CipherInit_ex(ctx, cipher, nullptr, key, nullptr, encrypt) != 1 || EVP_CIPHER_CTX_set_padding(ctx, 0) != 1) {
    EVP_CIPHER_CTX_free(ctx);
    return nullptr;
  }
  return ctx;
}

bool blocks(EVP_CIPHER_CTX* ctx, const uint8_t* in, uint8_t* out, size_t size) {
  int outl = 0;
  return EVP_CipherUpdate(ctx, out, &outl, in, static_cast<int>(size)) == 1 && outl == static_cast<int>(size);
}

}  // namespace

XtsCipher::~XtsCipher() { reset(); }

void XtsCipher::reset() {
  // Freeing a context cleanses its key schedule.
  EVP_CIPHER_CTX_free(enc_);
  EVP_CIPHER_CTX_free(dec_);
  EVP_CIPHER_CTX_free(tweak_);
  enc_ = nullptr;
  dec_ = nullptr;
  tweak_ = nullptr;
}

Status XtsCipher::setKey(const uint8_t* key, size_t size) {
  reset();
  const EVP_CIPHER* cipher = nullptr;
  if (size == 64) {
    cipher = EVP_aes_256_ecb();
  } else if (size == 32) {
    cipher = EVP_aes_128_ecb();
  } else {
    return Error("xts key must be 32 or 64 bytes");
  }
  // Equal halves make XTS degenerate.
  if (CRYPTO_memcmp(key, key + size / 2, size / 2) == 0) return Error("xts key halves are equal");
  EVP_CIPHER_CTX* enc = blockCipher(cipher, key, 1);
  EVP_CIPHER_CTX* dec = blockCipher(cipher, key, 0);
  EVP_CIPHER_CTX* tweak = blockCipher(cipher, key + size / 2, 1);
  if (enc == nullptr || dec == nullptr || tweak == nullptr) {
    EVP_CIPHER_CTX_free(enc);
    EVP_CIPHER_CTX_free(dec);
    EVP_CIPHER_CTX_free(tweak);
    return Error("xts cipher setup failed");
  }
  enc_ = enc;
  dec_ = dec;
  tweak_ = tweak;
  return {};
}

bool XtsCipher::run(evp_cipher_ctx_st* data, uint64_t sector, const uint8_t* in, uint8_t* out, size_t size) {
  if (data == nullptr || tweak_ == nullptr || size % kXtsSectorSize != 0) return false;
  uint8_t tweaks[kChunkSectors * kBlock];
  alignas(64) uint8_t mask[kChunkSectors * kXtsSectorSize];
  size_t used = 0;  // of both, in sectors: only that much is wiped
  bool ok = true;
  for (size_t off = 0; ok && off < size;) {
    const size_t n = std::min(kChunkSectors, (size - off) / kXtsSectorSize);
    const size_t len = n * kXtsSectorSize;
    used = std::max(used, n);
    std::memset(tweaks, 0, n * kBlock);
    for (size_t j = 0; j < n; j++) storeLE(tweaks + j * kBlock, sector + j);
    ok = blocks(tweak_, tweaks, tweaks, n * kBlock);
    if (ok) {
      expandTweaks(tweaks, mask, n);
      xorMask(in + off, mask, out + off, len);
      ok = blocks(data, out + off, out + off, len);
      if (ok) xorMask(out + off, mask, out + off, len);
    }
    off += len;
    sector += n;
  }
  zeroBytes(tweaks, used * kBlock);
  zeroBytes(mask, used * kXtsSectorSize);
  return ok;
}

bool XtsCipher::encrypt(uint64_t sector, const uint8_t* in, uint8_t* out, size_t size) {
  return run(enc_, sector, in, out, size);
}

bool XtsCipher::decrypt(uint64_t sector, const uint8_t* in, uint8_t* out, size_t size) {
  return run(dec_, sector, in, out, size);
}

}  // namespace tovana::storage
