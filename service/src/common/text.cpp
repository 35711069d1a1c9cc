/*
 * Decodes and encodes UTF-8 by hand and uses ICU properties to trim, map case, count and repair
 * text. decodeUtf8 is the reader every walker shares. On an invalid byte it reports length 1, so
 * each loop still advances, and that byte is copied through, counted once or replaced.
 */
#include "common/text.h"

#include <unicode/uchar.h>

namespace tovana {

// Requires i < s.size(), since p[i] is read unchecked. Lead bytes C0, C1 and F5 and above are
// refused at once. The min test then rejects overlong 3- and 4-byte forms, and the later checks
// reject surrogates. Example: E2 82 AC builds 0x2, then 0x82, then 0x20AC, with len 3.
bool decodeUtf8(std::string_view s, size_t i, char32_t& cp, size_t& len) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  size_t n = s.size();
  unsigned char c = p[i];
  len = 1;
  if (c < 0x80) {
    cp = c;
    return true;
  }
  size_t need;
  char32_t v, min;
  if (c >= 0xC2 && c <= 0xDF) {
    need = 1, v = c & 0x1F, min = 0x80;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 2, v = c & 0x0F, min = 0x800;
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 3, v = c & 0x07, min = 0x10000;
  } else {
    cp = 0xFFFD;
    return false;
  }
  for (size_t k = 1; k <= need; k++) {
    // A sequence cut off by the end of the string fails the same way as a bad continuation byte.
    if (i + k >= n || (p[i + k] & 0xC0) != 0x80) {
      cp = 0xFFFD;
      return false;
    }
    v = (v << 6) | (p[i + k] & 0x3F);
  }
  if (v < min || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) {
    cp = 0xFFFD;
    return false;
  }
  cp = v;
  len = need + 1;
  return true;
}

void appendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

bool isUnicodeSpace(char32_t c) { return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_WHITE_SPACE); }

std::string trim(std::string_view s) {
  size_t start = 0, end = s.size();
  while (start < end) {
    char32_t cp;
    size_t len;
    if (!decodeUtf8(s, start, cp, len) || !isUnicodeSpace(cp)) break;
    start += len;
  }
  // Walk back to the start of the last code point each time.
  while (end > start) {
    size_t b = end - 1;
    while (b > start && (static_cast<unsigned char>(s[b]) & 0xC0) == 0x80 && end - b < 4) b--;
    char32_t cp;
    size_t len;
    // If a decode does not end exactly at end, the tail is stray continuation bytes, and they
    // stay. Example: 61 C2 A0 backs b up from 2 to 1, decodes U+00A0 with length 2, and end
    // becomes 1.
    if (!decodeUtf8(s, b, cp, len) || b + len != end || !isUnicodeSpace(cp)) break;
    end = b;
  }
  return std::string(s.substr(start, end - start));
}

template <typename F>
static std::string mapCodePoints(std::string_view s, F f) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    char32_t cp;
    size_t len;
    // Invalid bytes are copied unchanged, so the output is only as valid as the input.
    if (!decodeUtf8(s, i, cp, len)) {
      out.push_back(s[i]);
      i += 1;
      continue;
    }
    // The simple ICU mappings return one code point, which may need a different number of bytes,
    // so reserve is only a hint.
    appendUtf8(out, static_cast<char32_t>(f(static_cast<UChar32>(cp))));
    i += len;
  }
  return out;
}

std::string toLowerSimple(std::string_view s) { return mapCodePoints(s, [](UChar32 c) { return u_tolower(c); }); }
std::string toUpperSimple(std::string_view s) { return mapCodePoints(s, [](UChar32 c) { return u_toupper(c); }); }
std::string foldCase(std::string_view s) {
  return mapCodePoints(s, [](UChar32 c) { return u_foldCase(c, U_FOLD_CASE_DEFAULT); });
}
bool equalFold(std::string_view a, std::string_view b) { return foldCase(a) == foldCase(b); }

std::string asciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

size_t codePointCount(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); n++) {
    char32_t cp;
    size_t len;
    // The result is ignored because a failed decode still sets len to 1, so each invalid byte
    // counts as one.
    decodeUtf8(s, i, cp, len);
    i += len;
  }
  return n;
}

bool validUtf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    char32_t cp;
    size_t len;
    if (!decodeUtf8(s, i, cp, len)) return false;
    i += len;
  }
  return true;
}

std::string toValidUtf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    char32_t cp;
    size_t len;
    if (decodeUtf8(s, i, cp, len)) {
      out.append(s.substr(i, len));
    } else {
      // Here len is 1, so each bad byte gets its own U+FFFD. A truncated E2 82 yields two of them.
      appendUtf8(out, 0xFFFD);
    }
    i += len;
  }
  return out;
}

}  // namespace tovana
