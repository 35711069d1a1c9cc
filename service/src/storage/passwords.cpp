/*
 * Hashes and checks administrator passwords with Argon2id, stored as a
 * "$argon2id$v=..$m=..,t=..,p=..$salt$hash" string in unpadded standard base64. Every derivation
 * runs through the process-wide DerivationGate, which admits callers strictly in arrival order and
 * caps both concurrent runs and their summed memory. verifyPassword reads the cost parameters back
 * out of the stored string and bounds them before it hashes.
 */
#include "storage/passwords.h"

#include <argon2.h>

#include <algorithm>
#include <sodium.h>

#include <charconv>
#include <vector>

#include "common/ids.h"
#include "common/secure_bytes.h"

namespace tovana::storage {

namespace {

constexpr size_t kSaltBytes = 16;
constexpr size_t kHashBytes = 32;

// Each separator closes a piece, so a leading "$" gives an empty first piece and "a$$b" gives "a",
// "", "b".
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    size_t pos = s.find(sep, start);
    if (pos == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, pos - start));
    start = pos + 1;
  }
}

// Only a non-empty run of digits passes; a value too large for 32 bits fails through from_chars's
// error.
bool parseU32(std::string_view s, uint32_t& out) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && ptr == s.data() + s.size();
}

}  // namespace

std::string base64RawEncode(const uint8_t* data, size_t n) {
  const int variant = sodium_base64_VARIANT_ORIGINAL_NO_PADDING;
  std::string out(sodium_base64_ENCODED_LEN(n, variant), '\0');
  sodium_bin2base64(out.data(), out.size(), data, n, variant);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

bool base64RawDecode(std::string_view text, std::string& out) {
  // Three bytes per four characters plus slack for a partial group: a 22-character salt gets 19
  // bytes of room for its 16.
  out.assign(text.size() * 3 / 4 + 3, '\0');
  size_t len = 0;
  const char* end = nullptr;
  int rc = sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(),
                             nullptr, &len, &end, sodium_base64_VARIANT_ORIGINAL_NO_PADDING);
  // With no ignored characters, any non-base64 character stops decoding early, so end falls short
  // and the text is refused.
  if (rc != 0 || end != text.data() + text.size()) {
    zeroBytes(out);
    out.clear();
    return false;
  }
  out.resize(len);
  return true;
}

DerivationGate& DerivationGate::instance() {
  static DerivationGate gate;
  return gate;
}

// A ticket fixes each caller's place. It runs once its ticket is being served and either nothing
// runs or it fits under the run count and memory budget. A lone run is admitted even if it alone
// exceeds the budget, and a large request at the head holds back smaller ones behind it.
void DerivationGate::acquire(uint64_t memoryKiB) {
  std::unique_lock<std::mutex> lock(mu_);
  const uint64_t ticket = nextTicket_++;
  cv_.wait(lock, [&] {
    return ticket == serving_ &&
           (runs_ == 0 || (runs_ < kMaxConcurrentDerivations && memoryKiB_ + memoryKiB <= kDerivationMemoryBudgetKiB));
  });
  serving_++;
  runs_++;
  memoryKiB_ += memoryKiB;
  peakRuns_ = std::max(peakRuns_, runs_);
  peakMemoryKiB_ = std::max(peakMemoryKiB_, memoryKiB_);
  lock.unlock();
  cv_.notify_all();  // the next in line may fit beside this run
}

// Must get the same memoryKiB its acquire got, or the running total drifts.
void DerivationGate::release(uint64_t memoryKiB) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    runs_--;
    memoryKiB_ -= memoryKiB;
  }
  cv_.notify_all();
}

int DerivationGate::peakRuns() const {
  std::lock_guard<std::mutex> lock(mu_);
  return peakRuns_;
}

uint64_t DerivationGate::peakMemoryKiB() const {
  std::lock_guard<std::mutex> lock(mu_);
  return peakMemoryKiB_;
}

// Tickets issued but not yet admitted.
int DerivationGate::waiting() const {
  std::lock_guard<std::mutex> lock(mu_);
  return static_cast<int>(nextTicket_ - serving_);
}

// Peaks restart from the current levels, so runs in progress still count.
void DerivationGate::resetPeaks() {
  std::lock_guard<std::mutex> lock(mu_);
  peakRuns_ = runs_;
  peakMemoryKiB_ = memoryKiB_;
}

int argon2idGated(uint32_t passes, uint32_t memoryKiB, uint32_t lanes, std::string_view password, const void* salt,
                  size_t saltLen, void* out, size_t outLen) {
  DerivationGate& gate = DerivationGate::instance();
  gate.acquire(memoryKiB);
  // The slot is held for the whole hash and given back whatever rc is.
  int rc = argon2id_hash_raw(passes, memoryKiB, lanes, password.data(), password.size(), salt, saltLen, out, outLen);
  gate.release(memoryKiB);
  return rc;
}

Result<std::string> hashPassword(std::string_view password) {
  // Counted in bytes of the view, not in characters.
  if (password.size() < 12) return Error("administrator password must contain at least 12 characters");
  uint8_t salt[kSaltBytes];
  if (auto r = randomBytes(salt, sizeof salt); !r.ok()) return r.error().wrap("generate password salt");
  SecureBytes hash(kHashBytes);
  int rc = argon2idGated(kPasswordPasses, kPasswordMemoryKiB, kPasswordLanes, password, salt, sizeof salt, hash.data(),
                         hash.size());
  if (rc != ARGON2_OK) {
    zeroBytes(salt, sizeof salt);
    return errorf("hash administrator password: {}", argon2_error_message(rc));
  }
  std::string out = fmt::format("$argon2id$v={}$m={},t={},p={}${}${}", ARGON2_VERSION_13, kPasswordMemoryKiB,
                                kPasswordPasses, kPasswordLanes, base64RawEncode(salt, sizeof salt),
                                base64RawEncode(hash.data(), hash.size()));
  zeroBytes(salt, sizeof salt);
  return out;
}

bool verifyPassword(std::string_view hash, std::string_view password) {
  auto parts = split(hash, '$');
  // parts[0] is the empty piece before the leading "$".
  if (parts.size() != 6 || parts[1] != "argon2id") return false;
  uint32_t m = 0, t = 0, p = 0;
  // Unknown names are ignored, a repeated name keeps its last value, and a missing one stays zero
  // and fails below.
  for (std::string_view item : split(parts[3], ',')) {
    size_t eq = item.find('=');
    if (eq == std::string_view::npos) return false;
    uint32_t v = 0;
    if (!parseU32(item.substr(eq + 1), v)) return false;
    std::string_view name = item.substr(0, eq);
    if (name == "m") m = v;
    if (name == "t") t = v;
    if (name == "p") p = v;
  }
  if (m == 0 || t == 0 || p == 0 || p >= 256) return false;
  // The hash string may come from a restored or migrated database: refuse costs that would
  // exhaust memory or hang the service, and what the Argon2 library itself cannot run.
  if (m > kMaxVerifyMemoryKiB || t > kMaxVerifyPasses || m < 8 * p) return false;
  std::string salt, expected;
  if (!base64RawDecode(parts[4], salt) || !base64RawDecode(parts[5], expected)) return false;
  bool ok = false;
  if (!expected.empty() && salt.size() >= ARGON2_MIN_SALT_LENGTH && expected.size() >= ARGON2_MIN_OUTLEN) {
    SecureBytes got(expected.size());
    int rc = argon2idGated(t, m, p, password, salt.data(), salt.size(), got.data(), got.size());
    // Compared in constant time.
    ok = rc == ARGON2_OK && constantTimeEqual(got.data(), expected.data(), expected.size());
  }
  zeroBytes(expected);
  zeroBytes(salt);
  return ok;
}

}  // namespace tovana::storage
