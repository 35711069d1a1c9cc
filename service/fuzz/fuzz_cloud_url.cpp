// The cloud address and launch path normalisers. Input: an address, a line feed, a launch path.
// A normalised address is an https origin that normalises to itself; a normalised launch path is
// a clean absolute path (no empty, "." or ".." segment, no trailing "/" but for the root) that is
// kept as it is and, joined to an address, reads back as the same path.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "storage/profiles.h"

using namespace tovana::storage;

namespace {

bool cleanPath(std::string_view p) {
  if (p.empty() || p[0] != '/') return false;
  if (p == "/") return true;
  if (p.back() == '/') return false;
  size_t i = 1;
  while (i <= p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    const std::string_view seg = p.substr(i, j - i);
    if (seg.empty() || seg == "." || seg == "..") return false;
    i = j + 1;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const size_t nl = input.find('\n');
  const std::string_view url = nl == std::string_view::npos ? input : input.substr(0, nl);
  const std::string_view path = nl == std::string_view::npos ? std::string_view{} : input.substr(nl + 1);

  auto u = normalizeCloudURL(url);
  if (u.ok()) {
    if (u->rfind("https://", 0) != 0 || u->size() <= 8) std::abort();
    if (u->find('/', 8) != std::string::npos || u->find('@') != std::string::npos) std::abort();
    auto again = normalizeCloudURL(*u);
    if (!again.ok() || *again != *u) std::abort();
  } else if (u.error().text() != "cloud URL must be a valid HTTPS address") {
    std::abort();
  }

  auto p = normalizeLaunchPath(path);
  if (p.ok()) {
    if (!cleanPath(*p)) std::abort();
    if (normalisedLaunchPath(*p) != *p) std::abort();
    const std::string base = "https://h.example";
    const std::string joined = cloudLaunchURL(base, *p);
    if (joined.compare(0, base.size() + 1, base + "/") != 0) std::abort();
    auto back = normalizeLaunchPath(std::string_view(joined).substr(base.size()));
    if (!back.ok() || *back != *p) std::abort();
  } else if (p.error().text() != "cloud launch path is invalid") {
    std::abort();
  }

  const std::string launch = cloudLaunchURL(url, path);
  if (!launch.empty() && (url.empty() || path.empty())) std::abort();
  return 0;
}
