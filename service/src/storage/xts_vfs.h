// The "xts" file layer: every 512-byte sector of a database file, its write-ahead log and its
// rollback journal encrypted with XTS-AES-256 under the database's 64-byte key (sector index as
// the tweak). The key arrives through the "hexkey" file control before any page is read.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/error.h"

struct evp_cipher_ctx_st;

namespace tovana::storage {

inline constexpr const char* kXtsVfsName = "xts";
inline constexpr size_t kXtsSectorSize = 512;

// Registers the layer with the engine once (thread-safe, idempotent).
Status registerXtsVfs();
// True: files opened through the layer are encrypted.
bool xtsVfsEncrypts();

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
