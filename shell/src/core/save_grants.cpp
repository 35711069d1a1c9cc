#include "core/save_grants.h"

#include <mutex>
#include <set>

namespace tovana::shell {

namespace {

struct Grants {
  std::mutex mu;
  std::multiset<std::string> paths;
};

Grants& grants() {
  static Grants* g = new Grants();  // never destroyed: dialogs may answer while the program ends
  return *g;
}

}  // namespace

void grant_save_path(const std::string& path) {
  Grants& g = grants();
  std::lock_guard<std::mutex> l(g.mu);
  g.paths.insert(path);
}

bool take_save_grant(const std::string& path) {
  Grants& g = grants();
  std::lock_guard<std::mutex> l(g.mu);
  auto it = g.paths.find(path);
  if (it == g.paths.end()) return false;
  g.paths.erase(it);
  return true;
}

}  // namespace tovana::shell
