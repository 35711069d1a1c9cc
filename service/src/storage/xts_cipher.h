// The XTS-AES cipher of the encrypted file layer: whole 512-byte sectors, each bound to its index,
// encrypted in place or into another buffer. Knows nothing of files (see xts_vfs.h).
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/error.h"

struct evp_cipher_ctx_st;

namespace tovana::storage {

inline constexpr size_t kXtsSectorSize = 512;

// XTS over whole 512-byte sectors with the sector index (little-endian, 64 bits) as the tweak.
// A 64-byte key is XTS-AES-256 (data key, then tweak key); a 32-byte key is XTS-AES-128.
// The cipher contexts are built once. A call handles all its sectors in a few block-cipher
// passes (the tweaks of every sector at once, then the data of every sector at once), since
// re-initialising a cipher per 512-byte sector costs more than encrypting it.
class XtsCipher {
 public:
  XtsCipher() = default;
  ~XtsCipher();
  XtsCipher(const XtsCipher&) = delete;
  XtsCipher& operator=(const XtsCipher&) = delete;

  // Refuses a key of another size and a key whose two halves are equal.
  Status setKey(const uint8_t* key, size_t size);
  bool ready() const { return enc_ != nullptr; }
  void reset();

  // `size` is a whole number of sectors; `in` and `out` may be the same buffer. The first
  // sector of the buffer has index `sector`. False when the cipher fails.
  bool encrypt(uint64_t sector, const uint8_t* in, uint8_t* out, size_t size);
  bool decrypt(uint64_t sector, const uint8_t* in, uint8_t* out, size_t size);

 private:
  bool run(evp_cipher_ctx_st* data, uint64_t sector, const uint8_t* in, uint8_t* out, size_t size);
  evp_cipher_ctx_st* enc_ = nullptr;    // block cipher under the data key, encrypting
  evp_cipher_ctx_st* dec_ = nullptr;    // block cipher under the data key, decrypting
  evp_cipher_ctx_st* tweak_ = nullptr;  // block cipher under the tweak key, encrypting
};

}  // namespace tovana::storage
