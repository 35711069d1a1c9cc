/*
 * Wipes secrets with sodium_memzero and compares them with CRYPTO_memcmp, whose time does not
 * depend on where bytes differ. SecureBytes grows by copying into a fresh buffer and wiping the
 * old one.
 */
#include "common/secure_bytes.h"

#include <openssl/crypto.h>
#include <sodium.h>

#include "common/os.h"

namespace tovana {

void zeroBytes(void* data, size_t size) {
  if (size > 0) sodium_memzero(data, size);
}

void wipeFreedMemory() { os::wipeFreedMemory(); }

void SecureBytes::reserve(size_t n) {
  if (n <= b_.capacity()) return;
  std::vector<uint8_t> fresh;
  fresh.reserve(n);
  fresh.assign(b_.begin(), b_.end());
  wipe();
  b_ = std::move(fresh);
}

void SecureBytes::append(const uint8_t* data, size_t n) {
  // Capacity at least doubles; for example, with size 4 and capacity 4, appending 1 byte reserves
  // 8.
  if (b_.size() + n > b_.capacity()) reserve(std::max(b_.size() + n, b_.capacity() * 2));
  b_.insert(b_.end(), data, data + n);
}

void SecureBytes::truncate(size_t n) {
  if (n >= b_.size()) return;
  zeroBytes(b_.data() + n, b_.size() - n);
  b_.resize(n);
}

bool constantTimeEqual(const void* a, const void* b, size_t n) { return CRYPTO_memcmp(a, b, n) == 0; }

std::string hexEncode(const uint8_t* data, size_t n) {
  static const char* kHex = "0123456789abcdef";
  std::string out(n * 2, '0');
  for (size_t i = 0; i < n; i++) {
    out[2 * i] = kHex[data[i] >> 4];
    out[2 * i + 1] = kHex[data[i] & 15];
  }
  return out;
}

}  // namespace tovana
