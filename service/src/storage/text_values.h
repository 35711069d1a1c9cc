// Distinct texts numbered densely (0, 1, ...) for the in-memory copies that keep a column's value
// per row as a number. Each number counts the rows that hold it; a text no row holds any more is
// let go (wiped: it may be register text) and its number is given to the next new text, so the
// numbering follows what the rows hold now rather than everything they ever held.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/secure_bytes.h"

namespace tovana::storage {

class TextValues {
 public:
  static constexpr uint32_t npos = static_cast<uint32_t>(-1);

  TextValues() = default;
  TextValues(const TextValues&) = delete;
  TextValues& operator=(const TextValues&) = delete;
  TextValues(TextValues&&) = default;
  TextValues& operator=(TextValues&& o) noexcept {
    wipe();
    values_ = std::move(o.values_);
    holders_ = std::move(o.holders_);
    free_ = std::move(o.free_);
    index_ = std::move(o.index_);
    return *this;
  }
  ~TextValues() { wipe(); }

  // Every number given out; a number let go holds the empty text and no row.
  const std::vector<std::string>& all() const { return values_; }
  // How many numbers hold a text now.
  size_t live() const { return values_.size() - free_.size(); }

  uint32_t find(std::string_view value) const {
    auto it = index_.find(value);
    return it == index_.end() ? npos : it->second;
  }

  // The number of `value`, held once more.
  uint32_t intern(std::string_view value) {
    auto it = index_.find(value);
    if (it != index_.end()) {
      holders_[it->second]++;
      return it->second;
    }
    uint32_t i;
    if (!free_.empty()) {
      i = free_.back();
      free_.pop_back();
      values_[i].assign(value);
      holders_[i] = 1;
    } else {
      i = static_cast<uint32_t>(values_.size());
      values_.emplace_back(value);
      holders_.push_back(1);
    }
    index_.emplace(values_[i], i);
    return i;
  }

  // Number i held once more, when it holds `value` now (a whole read mostly meets the text of the
  // row before it again); else false.
  bool holdAgain(uint32_t i, std::string_view value) {
    if (i >= holders_.size() || holders_[i] == 0 || values_[i] != value) return false;
    holders_[i]++;
    return true;
  }

  // A row no longer holds number i.
  void release(uint32_t i) {
    if (i >= holders_.size() || holders_[i] == 0 || --holders_[i] > 0) return;
    auto it = index_.find(std::string_view(values_[i]));
    if (it != index_.end()) {
      auto node = index_.extract(it);
      zeroBytes(node.key());
    }
    zeroBytes(values_[i]);
    std::string().swap(values_[i]);
    free_.push_back(i);
  }

 private:
  void wipe() {
    for (std::string& v : values_) zeroBytes(v);
    for (auto& entry : index_) zeroBytes(const_cast<std::string&>(entry.first));
  }

  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  std::vector<std::string> values_;
  std::vector<uint32_t> holders_;
  std::vector<uint32_t> free_;
  std::unordered_map<std::string, uint32_t, Hash, std::equal_to<>> index_;
};

}  // namespace tovana::storage
