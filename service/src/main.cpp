// Self-check until the HTTP service lands: creates an encrypted store, reopens it and prints the engine version.
#include <cstdio>

#include "common/files.h"
#include "common/ids.h"
#include "storage/store.h"

using namespace tovana;

int main() {
  char tmpl[] = "/tmp/tovana-selfcheck-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return 1;
  std::string path = joinPath(tmpl, storage::kWorkspaceDatabaseName);
  SecureBytes key(64);
  if (!randomBytes(key.data(), key.size()).ok()) return 1;
  auto ctx = Context::background();
  for (int i = 0; i < 2; i++) {
    auto s = storage::openEncryptedStore(ctx, path, key);
    if (!s.ok()) {
      fprintf(stderr, "open: %s\n", s.error().what());
      return 1;
    }
    auto v = (*s)->SQLiteVersion(ctx);
    auto sv = (*s)->SchemaVersion(ctx);
    printf("store %s: sqlite %s, schema version %lld\n", i == 0 ? "created" : "reopened", v.ok() ? v->c_str() : "?",
           sv.ok() ? static_cast<long long>(*sv) : -1LL);
    (void)(*s)->Close();
  }
  std::string cmd = std::string("rm -rf ") + tmpl;
  return system(cmd.c_str()) == 0 ? 0 : 1;
}
