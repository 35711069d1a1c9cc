// Unicode text helpers on ICU: White_Space trimming, simple per-code-point case mapping
// (never locale-dependent), code-point counting and UTF-8 validation/repair.
#pragma once

#include <string>
#include <string_view>

namespace tovana {

// Removes Unicode White_Space code points at both ends. Invalid UTF-8 is left in place.
std::string trim(std::string_view s);
bool isUnicodeSpace(char32_t c);
std::string toLowerSimple(std::string_view s);
std::string toUpperSimple(std::string_view s);
// Simple case folding (for case-insensitive comparisons of names).
std::string foldCase(std::string_view s);
bool equalFold(std::string_view a, std::string_view b);
// ASCII-only lower case.
std::string asciiLower(std::string_view s);
// Number of code points (an invalid byte counts as one).
size_t codePointCount(std::string_view s);
bool validUtf8(std::string_view s);
// Replaces every invalid UTF-8 sequence with U+FFFD.
std::string toValidUtf8(std::string_view s);

// Decodes one code point at s[i]; returns false for an invalid sequence (then `len` is 1).
bool decodeUtf8(std::string_view s, size_t i, char32_t& cp, size_t& len);
void appendUtf8(std::string& out, char32_t cp);

}  // namespace tovana
