// Placeholder: registers the default file layer under the name "xts" until the encrypting layer lands.
#include "storage/xts_vfs.h"

#include <sqlite3.h>

#include <mutex>

namespace tovana::storage {

static sqlite3_vfs gVfs;

Status registerXtsVfs() {
  static std::once_flag once;
  static int rc = SQLITE_OK;
  std::call_once(once, [] {
    sqlite3_initialize();
    sqlite3_vfs* base = sqlite3_vfs_find(nullptr);
    gVfs = *base;
    gVfs.zName = kXtsVfsName;
    gVfs.pNext = nullptr;
    rc = sqlite3_vfs_register(&gVfs, 0);
  });
  if (rc != SQLITE_OK) return Error("register xts file layer");
  return {};
}

bool xtsVfsEncrypts() { return false; }

}  // namespace tovana::storage
