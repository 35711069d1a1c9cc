// Buffers for secrets (keys, salts, passwords, decrypted data): wiped with zeros when destroyed,
// resized or cleared, never copied implicitly.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tovana {

// Overwrites a buffer with zeros in a way the compiler cannot drop.
void zeroBytes(void* data, size_t size);
inline void zeroBytes(std::string& s) { zeroBytes(s.data(), s.size()); }

// A text secret (a password read from a request) that is wiped when it goes out of scope.
struct WipedString {
  std::string value;
  WipedString() = default;
  WipedString(const WipedString&) = delete;
  WipedString& operator=(const WipedString&) = delete;
  ~WipedString() { zeroBytes(value); }
};

// Makes the allocator overwrite the blocks it takes back, from now on and for the whole process.
// Libraries that read an upload (the archive library's read buffers, the inflater's window) free
// their buffers without wiping them; with this their freed blocks no longer hold the workbook.
// Blocks of up to about 1 KB that the allocator caches per thread are not overwritten; the
// service's own buffers of any size wipe themselves. The service program has no need of it: its
// own allocation entry points (wiping_malloc.cpp) wipe every block freed, without the fill of
// every fresh block that comes with this.
void wipeFreedMemory();

class SecureBytes {
 public:
  SecureBytes() = default;
  explicit SecureBytes(size_t n) : b_(n, 0) {}
  SecureBytes(const uint8_t* data, size_t n) : b_(data, data + n) {}
  static SecureBytes fromString(std::string_view s) {
    return SecureBytes(reinterpret_cast<const uint8_t*>(s.data()), s.size());
  }
  ~SecureBytes() { wipe(); }

  SecureBytes(const SecureBytes&) = delete;
  SecureBytes& operator=(const SecureBytes&) = delete;
  SecureBytes(SecureBytes&& o) noexcept : b_(std::move(o.b_)) { o.b_.clear(); }
  SecureBytes& operator=(SecureBytes&& o) noexcept {
    if (this != &o) {
      wipe();
      b_ = std::move(o.b_);
      o.b_.clear();
    }
    return *this;
  }

  SecureBytes clone() const { return SecureBytes(b_.data(), b_.size()); }

  uint8_t* data() { return b_.data(); }
  const uint8_t* data() const { return b_.data(); }
  size_t size() const { return b_.size(); }
  bool empty() const { return b_.empty(); }
  uint8_t& operator[](size_t i) { return b_[i]; }
  const uint8_t& operator[](size_t i) const { return b_[i]; }
  std::string_view view() const { return {reinterpret_cast<const char*>(b_.data()), b_.size()}; }

  // Wipes and empties.
  void wipe() {
    if (!b_.empty()) zeroBytes(b_.data(), b_.size());
    b_.clear();
    b_.shrink_to_fit();
  }
  // Grows without leaving an unwiped copy behind (reallocation goes through a fresh buffer).
  void append(const uint8_t* data, size_t n);
  void append(std::string_view s) { append(reinterpret_cast<const uint8_t*>(s.data()), s.size()); }
  void reserve(size_t n);
  // Shrinks in place (the cut-off tail is wiped).
  void truncate(size_t n);

 private:
  std::vector<uint8_t> b_;
};

// An allocator whose blocks are wiped before they are freed, for containers that carry uploads.
template <typename T>
struct WipingAllocator {
  using value_type = T;
  WipingAllocator() = default;
  template <typename U>
  WipingAllocator(const WipingAllocator<U>&) noexcept {}
  T* allocate(size_t n) { return std::allocator<T>{}.allocate(n); }
  void deallocate(T* p, size_t n) noexcept {
    zeroBytes(p, n * sizeof(T));
    std::allocator<T>{}.deallocate(p, n);
  }
  template <typename U>
  bool operator==(const WipingAllocator<U>&) const noexcept {
    return true;
  }
};

bool constantTimeEqual(const void* a, const void* b, size_t n);
std::string hexEncode(const uint8_t* data, size_t n);

}  // namespace tovana
