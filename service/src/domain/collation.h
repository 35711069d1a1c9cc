// The database engine's built-in NOCASE collation, for orderings the domain computes itself:
// bytes compared with ASCII letters folded, stopping at a NUL byte of the left text, and then the
// shorter text first.
#pragma once

#include <string_view>

namespace tovana::domain {

inline int nocaseCompare(std::string_view a, std::string_view b) {
  auto fold = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? c + 32 : static_cast<int>(c); };
  const size_t n = a.size() < b.size() ? a.size() : b.size();
  size_t i = 0;
  while (i < n && a[i] != 0 && fold(static_cast<unsigned char>(a[i])) == fold(static_cast<unsigned char>(b[i]))) i++;
  if (i < n) {
    int d = fold(static_cast<unsigned char>(a[i])) - fold(static_cast<unsigned char>(b[i]));
    if (d != 0) return d;
  }
  return a.size() < b.size() ? -1 : a.size() > b.size() ? 1 : 0;
}

}  // namespace tovana::domain
