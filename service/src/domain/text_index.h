// Text keys to dense indexes for the turnout and voter-list passes over the register.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tovana::domain {

// Text keys to dense indexes (0, 1, ...), with open addressing over one arena of key bytes. The
// turnout probes it once per voter, so a probe should touch one slot: each slot packs a 32-bit tag
// of the key's hash with the index, and the key bytes are compared only when the tags agree.
class TextIndex {
 public:
  static constexpr size_t npos = static_cast<size_t>(-1);

  // The key's index, adding it when new.
  size_t intern(std::string_view key) {
    const uint64_t h = hash(key);
    size_t slot = probe(key, h);
    if (slots_[slot] != 0) return indexOf(slots_[slot]);
    spans_.emplace_back(arena_.size(), key.size());
    arena_.append(key);
    slots_[slot] = pack(h, spans_.size() - 1);
    if (spans_.size() * 4 > slots_.size() * 3) grow();  // at most three quarters full
    return spans_.size() - 1;
  }

  size_t find(std::string_view key) const {
    uint64_t s = slots_[probe(key, hash(key))];
    return s == 0 ? npos : indexOf(s);
  }

  size_t size() const { return spans_.size(); }
  std::string_view key(size_t i) const { return std::string_view(arena_).substr(spans_[i].first, spans_[i].second); }

 private:
  // Eight bytes per step (the keys are mostly 36-character ids), then a final mix.
  static uint64_t hash(std::string_view s) {
    constexpr uint64_t kMul = 0x9E3779B97F4A7C15ULL;
    uint64_t h = s.size() * kMul;
    size_t i = 0;
    for (; i + 8 <= s.size(); i += 8) {
      uint64_t w;
      std::memcpy(&w, s.data() + i, 8);
      h = (h ^ w) * kMul;
      h ^= h >> 32;
    }
    uint64_t tail = 0;
    std::memcpy(&tail, s.data() + i, s.size() - i);
    h = (h ^ tail) * kMul;
    return h ^ (h >> 29);
  }
  static uint64_t pack(uint64_t h, size_t index) { return (h & 0xffffffff00000000ULL) | (index + 1); }
  static size_t indexOf(uint64_t slot) { return static_cast<size_t>(slot & 0xffffffffULL) - 1; }

  size_t probe(std::string_view key, uint64_t h) const {
    const size_t mask = slots_.size() - 1;
    const uint64_t tag = h & 0xffffffff00000000ULL;
    for (size_t slot = h & mask;; slot = (slot + 1) & mask) {
      uint64_t s = slots_[slot];
      if (s == 0 || ((s & 0xffffffff00000000ULL) == tag && this->key(indexOf(s)) == key)) return slot;
    }
  }

  void grow() {
    std::vector<uint64_t> bigger(slots_.size() * 2, 0);
    const size_t mask = bigger.size() - 1;
    for (size_t i = 0; i < spans_.size(); i++) {
      uint64_t h = hash(key(i));
      size_t slot = h & mask;
      while (bigger[slot] != 0) slot = (slot + 1) & mask;
      bigger[slot] = pack(h, i);
    }
    slots_ = std::move(bigger);
  }

  std::string arena_;
  std::vector<std::pair<size_t, size_t>> spans_;
  std::vector<uint64_t> slots_ = std::vector<uint64_t>(64, 0);  // 0: empty
};

}  // namespace tovana::domain
