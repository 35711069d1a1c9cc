// Administrator password hashes: Argon2id (64 MiB, 3 passes, 2 lanes, 16-byte salt, 32-byte output)
// in the "$argon2id$v=19$m=...,t=...,p=...$salt$hash" text, and their constant-time verification.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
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

// Every Argon2id run of the service passes this gate: at most kMaxConcurrentDerivations at once and
// at most kDerivationMemoryBudgetKiB of memory among them (a run asking for more than the budget
// runs alone). Waiters pass in arrival order, so neither a correct sign-in nor a run that needs the
// whole budget is overtaken by a stream of others. Callers that wait hold no lock of the vault
// while they wait.
inline constexpr int kMaxConcurrentDerivations = 2;
inline constexpr uint64_t kDerivationMemoryBudgetKiB = 1048576;  // 1 GiB
class DerivationGate {
 public:
  static DerivationGate& instance();
  void acquire(uint64_t memoryKiB);
  void release(uint64_t memoryKiB);
  // The most runs and memory seen at once since the last reset (tests).
  int peakRuns() const;
  uint64_t peakMemoryKiB() const;
  void resetPeaks();
  // How many callers wait to pass (tests).
  int waiting() const;

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  uint64_t nextTicket_ = 0;  // handed to each caller as it arrives
  uint64_t serving_ = 0;     // the ticket that may pass next
  int runs_ = 0;
  uint64_t memoryKiB_ = 0;
  int peakRuns_ = 0;
  uint64_t peakMemoryKiB_ = 0;
};
// argon2id_hash_raw through the gate; the library's result code.
int argon2idGated(uint32_t passes, uint32_t memoryKiB, uint32_t lanes, std::string_view password, const void* salt,
                  size_t saltLen, void* out, size_t outLen);

Result<std::string> hashPassword(std::string_view password);
// True only for a well-formed hash string of this password; never fails otherwise.
bool verifyPassword(std::string_view hash, std::string_view password);

// Standard Base64 without padding (the encoding of hash strings and the vault salt). Decoding
// refuses padding, other characters and non-canonical trailing bits.
std::string base64RawEncode(const uint8_t* data, size_t n);
bool base64RawDecode(std::string_view text, std::string& out);

}  // namespace tovana::storage
