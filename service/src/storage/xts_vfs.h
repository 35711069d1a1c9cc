// The "xts" file layer: every 512-byte sector of a database file, its write-ahead log and its
// rollback journal encrypted with XTS-AES-256 under the database's 64-byte key (sector index as
// the tweak). The key arrives through the "hexkey" file control before any page is read.
#pragma once

#include "common/error.h"

namespace tovana::storage {

inline constexpr const char* kXtsVfsName = "xts";

// Registers the layer with the engine once (thread-safe, idempotent).
Status registerXtsVfs();
// True: files opened through the layer are encrypted.
bool xtsVfsEncrypts();

}  // namespace tovana::storage
