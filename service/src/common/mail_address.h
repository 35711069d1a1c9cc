// E-mail addresses as the sign-in and set-up forms take them: the parser of one RFC 5322 address
// (display names, comments and folding white space; groups and lists refused) and the normal form
// that addresses are stored and compared in.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tovana {

// Parses `text` as exactly one address in the RFC 5322 address syntax (display names, groups,
// comments and lists included) and returns the bare address it names, or nullopt.
std::optional<std::string> parseMailAddress(std::string_view text);
// Trimmed and lower-cased.
std::string normalizeEmail(std::string_view text);

}  // namespace tovana
