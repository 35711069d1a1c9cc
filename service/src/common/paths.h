// Lexical handling of "/"-separated paths (URL paths, paths inside an archive): text only, the
// file system is never asked.
#pragma once

#include <string>
#include <string_view>

namespace tovana {

// Lexical cleaning of a rooted path: "//" collapses, "." goes, ".." drops the segment before it
// (never above the root), no trailing "/" except for the root itself.
// Paths relative to a root (an archive's part names) clean the same way without the leading "/".
std::string cleanRootedPath(std::string_view path);

}  // namespace tovana
