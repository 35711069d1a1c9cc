// Administrator password hashes: Argon2id (64 MiB, 3 passes, 2 lanes, 16-byte salt, 32-byte output)
// in the "$argon2id$v=19$m=...,t=...,p=...$salt$hash" text, and their constant-time verification.
#pragma once

#include <string>
#include <string_view>

#include "common/error.h"

namespace tovana::storage {

inline constexpr uint32_t kPasswordMemoryKiB = 65536;
inline constexpr uint32_t kPasswordPasses = 3;
inline constexpr uint32_t kPasswordLanes = 2;
// What a stored hash string may ask for; anything beyond is refused without running Argon2id.
inline constexpr uint32_t kMaxVerifyMemoryKiB = 1048576;
inline constexpr uint32_t kMaxVerifyPasses = 10;

Result<std::string> hashPassword(std::string_view password);
// True only for a well-formed hash string of this password; never fails otherwise.
bool verifyPassword(std::string_view hash, std::string_view password);

// Standard Base64 without padding (the encoding of hash strings and the vault salt). Decoding
// refuses padding, other characters and non-canonical trailing bits.
std::string base64RawEncode(const uint8_t* data, size_t n);
bool base64RawDecode(std::string_view text, std::string& out);

}  // namespace tovana::storage
