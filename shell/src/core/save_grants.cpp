/*
 * Keeps the granted paths in one process-wide table under a mutex, tagged with the single document
 * number they belong to. begin_save_grants_of switches the number and clears every path,
 * grant_save_path refuses a stale number, and take_save_grant removes one matching entry.
 */
#include "core/save_grants.h"

#include <mutex>
#include <set>

namespace tovana::shell {

namespace {

struct Grants {
  std::mutex mu;
  uint64_t document = 0;
  // A multiset, so a path chosen twice allows two writes.
  std::multiset<std::string> paths;  // all of `document`
};

Grants& grants() {
  static Grants* g = new Grants();  // never destroyed: dialogs may answer while the program ends
  return *g;
}

}  // namespace

bool grant_save_path(const std::string& path, uint64_t document) {
  Grants& g = grants();
  std::lock_guard<std::mutex> l(g.mu);
  if (document != g.document) return false;
  g.paths.insert(path);
  return true;
}

bool take_save_grant(const std::string& path) {
  Grants& g = grants();
  std::lock_guard<std::mutex> l(g.mu);
  auto it = g.paths.find(path);
  if (it == g.paths.end()) return false;
  g.paths.erase(it);
  return true;
}

void begin_save_grants_of(uint64_t document) {
  Grants& g = grants();
  std::lock_guard<std::mutex> l(g.mu);
  g.document = document;
  g.paths.clear();
}

}  // namespace tovana::shell
