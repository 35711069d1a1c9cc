/*
 * Splits the path on '/', drops empty and '.' segments, lets '..' pop the last kept one and
 * rejoins with leading slashes; for example, "a/../../b/" gives "/b".
 */
#include "common/paths.h"

#include <vector>

namespace tovana {

std::string cleanRootedPath(std::string_view path) {
  std::vector<std::string_view> segs;
  size_t i = 0;
  while (i <= path.size()) {
    size_t next = path.find('/', i);
    if (next == std::string_view::npos) next = path.size();
    std::string_view seg = path.substr(i, next - i);
    if (seg == "..") {
      if (!segs.empty()) segs.pop_back();
    } else if (!seg.empty() && seg != ".") {
      segs.push_back(seg);
    }
    i = next + 1;
  }
  std::string out;
  for (auto s : segs) {
    out.push_back('/');
    out.append(s);
  }
  return out.empty() ? "/" : out;
}

}  // namespace tovana
