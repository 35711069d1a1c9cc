// Distinct texts numbered densely (0, 1, ...) in the order first seen, for the in-memory copies
// that keep a column's value per row as a number.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace tovana::storage {

class TextValues {
 public:
  static constexpr uint32_t npos = static_cast<uint32_t>(-1);

  const std::vector<std::string>& all() const { return values_; }

  uint32_t find(std::string_view value) const {
    auto it = index_.find(value);
    return it == index_.end() ? npos : it->second;
  }

  uint32_t intern(std::string_view value) {
    auto it = index_.find(value);
    if (it != index_.end()) return it->second;
    const auto i = static_cast<uint32_t>(values_.size());
    values_.emplace_back(value);
    index_.emplace(std::string(value), i);
    return i;
  }

 private:
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  std::vector<std::string> values_;
  std::unordered_map<std::string, uint32_t, Hash, std::equal_to<>> index_;
};

}  // namespace tovana::storage
