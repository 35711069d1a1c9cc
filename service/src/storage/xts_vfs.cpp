// The encrypting file layer. It wraps the engine's default layer and changes only the bytes:
// each 512-byte sector is encrypted on its own, so any sector can be read or rewritten without
// touching its neighbours. Writes that cover a sector in part read, decrypt and re-encrypt it,
// except the growing end of a log or journal, whose partial sector waits for the next write.
// Files: the main database (key from "hexkey"), its "-wal" and "-journal" (the main file's key),
// nameless temporary files (a fresh random key). Everything else, "-shm" included, is the
// default layer's own file, untouched.
#include "storage/xts_vfs.h"

#include <openssl/crypto.h>
#include <sqlite3.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <numeric>

#include "common/ids.h"
#include "common/secure_bytes.h"
#include "storage/xts_cipher.h"

namespace tovana::storage {

namespace {

constexpr sqlite3_int64 kSector = static_cast<sqlite3_int64>(kXtsSectorSize);
constexpr size_t kDatabaseKeyBytes = 64;

sqlite3_vfs gVfs;
sqlite3_vfs* gBase = nullptr;

enum class Kind { Main, Derived, Temporary };

struct XtsFile {
  sqlite3_file base;  // first, so the engine's pointer is ours
  sqlite3_file* real;
  Kind kind;
  XtsFile* owner;  // the main database of a "-wal" or "-journal"
  XtsCipher cipher;
  uint8_t key[kDatabaseKeyBytes];
  size_t keySize;
  uint8_t* scratch;  // reused for every partial or re-encrypted range
  size_t scratchCap;

  // What this connection knows from its own writes, so that appends in pieces (a log frame's
  // header, then its page) need not read back and decrypt what they just wrote: the plaintext
  // of the last partly written sector and the file's length. Both hold only while no lock of
  // the database changed since they were taken, because any other connection must take a lock
  // before it can write.
  uint64_t lockEpoch;  // main file: counts lock changes
  uint64_t tailEpoch;
  sqlite3_int64 tailIndex;  // -1: nothing kept
  uint8_t tail[kXtsSectorSize];
  uint64_t sizeEpoch;
  sqlite3_int64 knownSize;  // -1: not known

  // A log or journal is written in pieces that end inside a sector (a frame's page, then the next
  // frame's header). Its last partly written sector is held back until the next write continues
  // it, so the sector is encrypted and written once, whole, and never read back from the disk.
  // Bytes pendLo..pendHi of sector pendIndex are this connection's; every other operation on the
  // file, and every lock change of its database, writes the sector out first.
  sqlite3_int64 pendIndex;  // -1: nothing held back
  size_t pendLo, pendHi;
  uint8_t pend[kXtsSectorSize];
  XtsFile* pendingChild;  // main file: its log or journal that holds bytes back

  // A log's or journal's whole sectors written one after another (a commit's frames) are gathered,
  // encrypted, into one run that goes out in one write when it is full or when the held-back
  // sector would: a commit of thousands of pages costs a few writes instead of thousands. The
  // run holds only ciphertext.
  uint8_t* run;
  size_t runBytes;
  sqlite3_int64 runFirst;  // the run's first sector

  uint64_t epoch() const { return owner != nullptr ? owner->lockEpoch : lockEpoch; }
  bool tailHolds(sqlite3_int64 index) const { return tailIndex == index && tailEpoch == epoch(); }
  bool sizeKnown() const { return knownSize >= 0 && sizeEpoch == epoch(); }
  void forget() {
    tailIndex = -1;
    knownSize = -1;
  }
  void dropTail(sqlite3_int64 from, sqlite3_int64 to) {
    if (tailIndex >= from && tailIndex < to) tailIndex = -1;
  }

  // A log or journal opened before its database had a key takes the key once it has one.
  bool keyed() {
    if (cipher.ready()) return true;
    if (kind == Kind::Derived && owner != nullptr && owner->keySize != 0) {
      if (!cipher.setKey(owner->key, owner->keySize).ok()) return false;
      std::memcpy(key, owner->key, owner->keySize);
      keySize = owner->keySize;
      return true;
    }
    return false;
  }

  uint8_t* buffer(size_t n) {
    if (n <= scratchCap) return scratch;
    auto* fresh = static_cast<uint8_t*>(std::malloc(n));
    if (fresh == nullptr) return nullptr;
    releaseScratch();
    scratch = fresh;
    scratchCap = n;
    return scratch;
  }

  bool holdsBack() const { return pendIndex >= 0 || runBytes > 0; }
  bool runHolds(sqlite3_int64 index) const {
    return runBytes > 0 && index >= runFirst && index < runFirst + static_cast<sqlite3_int64>(runBytes / kXtsSectorSize);
  }

  void releaseScratch() {
    if (scratch != nullptr) {
      zeroBytes(scratch, scratchCap);
      std::free(scratch);
    }
    scratch = nullptr;
    scratchCap = 0;
  }
};

constexpr size_t kHeaderSize = (sizeof(XtsFile) + 15) & ~size_t{15};
// The default layer takes at most 128 KiB less one byte in one write.
constexpr size_t kRunCapacity = size_t{64} << 10;

XtsFile* self(sqlite3_file* f) { return reinterpret_cast<XtsFile*>(f); }
sqlite3_int64 roundUp(sqlite3_int64 n) { return (n + kSector - 1) / kSector * kSector; }

int flushPending(XtsFile* p);
int flushRun(XtsFile* p);

int xtsClose(sqlite3_file* f) {
  XtsFile* p = self(f);
  int rc = p->real->pMethods != nullptr ? flushPending(p) : SQLITE_OK;
  if (p->owner != nullptr && p->owner->pendingChild == p) p->owner->pendingChild = nullptr;
  if (p->pendingChild != nullptr) p->pendingChild->owner = nullptr;
  if (p->real->pMethods != nullptr) {
    int closed = p->real->pMethods->xClose(p->real);
    if (rc == SQLITE_OK) rc = closed;
  }
  zeroBytes(p->pend, sizeof p->pend);
  zeroBytes(p->key, sizeof p->key);
  zeroBytes(p->tail, sizeof p->tail);
  p->releaseScratch();
  std::free(p->run);
  p->~XtsFile();
  return rc;
}

// Reads and decrypts one sector; a sector that is missing or not whole on disk reads as zeros.
int readPlainSector(XtsFile* p, sqlite3_int64 index, uint8_t* out) {
  int rc = p->real->pMethods->xRead(p->real, out, static_cast<int>(kSector), index * kSector);
  if (rc == SQLITE_IOERR_SHORT_READ) {
    std::memset(out, 0, kXtsSectorSize);
    return SQLITE_OK;
  }
  if (rc != SQLITE_OK) return rc;
  return p->cipher.decrypt(static_cast<uint64_t>(index), out, out, kXtsSectorSize) ? SQLITE_OK : SQLITE_IOERR_READ;
}

// The plaintext of a sector that a write covers only in part: the kept copy, zeros past the
// end of the file, or the sector read back from disk.
int plainForRewrite(XtsFile* p, sqlite3_int64 index, uint8_t* out) {
  if (p->tailHolds(index)) {
    std::memcpy(out, p->tail, kXtsSectorSize);
    return SQLITE_OK;
  }
  // What is read from the file below must be on it, and its size must count the run.
  if (p->runHolds(index) || !p->sizeKnown()) {
    if (int rc = flushRun(p); rc != SQLITE_OK) return rc;
  }
  if (!p->sizeKnown()) {
    sqlite3_int64 size = 0;
    int rc = p->real->pMethods->xFileSize(p->real, &size);
    if (rc != SQLITE_OK) return rc;
    p->knownSize = size;
    p->sizeEpoch = p->epoch();
  }
  if (index * kSector >= p->knownSize) {
    std::memset(out, 0, kXtsSectorSize);
    return SQLITE_OK;
  }
  return readPlainSector(p, index, out);
}

int writeSectors(XtsFile* p, uint8_t* data, sqlite3_int64 first, size_t span, const uint8_t* plain = nullptr);

// Writes the gathered run out. On failure it is dropped: the engine learns of the failure from
// the operation that asked for the flush (a sync, a lock change) and treats the file as unwritten.
int flushRun(XtsFile* p) {
  if (p->runBytes == 0) return SQLITE_OK;
  const size_t n = p->runBytes;
  p->runBytes = 0;
  int rc = p->real->pMethods->xWrite(p->real, p->run, static_cast<int>(n), p->runFirst * kSector);
  if (rc != SQLITE_OK) p->forget();
  return rc;
}

void settled(XtsFile* p) {
  if (!p->holdsBack() && p->owner != nullptr && p->owner->pendingChild == p) p->owner->pendingChild = nullptr;
}

// Writes the held-back sector out, completed with what the file holds around its bytes, and then
// the gathered run.
int flushPending(XtsFile* p) {
  if (p->pendIndex < 0) {
    int rc = flushRun(p);
    settled(p);
    return rc;
  }
  const sqlite3_int64 index = p->pendIndex;
  uint8_t* data = p->buffer(kXtsSectorSize);
  if (data == nullptr) return SQLITE_IOERR_NOMEM;
  if (p->pendLo > 0 || p->pendHi < kXtsSectorSize) {
    int rc = plainForRewrite(p, index, data);
    if (rc != SQLITE_OK) return rc;
  }
  std::memcpy(data + p->pendLo, p->pend + p->pendLo, p->pendHi - p->pendLo);
  std::memcpy(p->tail, data, kXtsSectorSize);
  // On failure the sector stays held back, so the next sync reports the failure again.
  int rc = writeSectors(p, data, index, kXtsSectorSize);
  if (rc == SQLITE_OK) {
    p->pendIndex = -1;
    p->tailIndex = index;
    p->tailEpoch = p->epoch();
    rc = flushRun(p);
  }
  settled(p);
  return rc;
}

// Before any lock of a database changes, its log or journal has all its bytes on disk.
int flushChild(XtsFile* p) { return p->pendingChild != nullptr ? flushPending(p->pendingChild) : SQLITE_OK; }

int xtsRead(sqlite3_file* f, void* buf, int amt, sqlite3_int64 off) {
  XtsFile* p = self(f);
  if (int rc = flushPending(p); rc != SQLITE_OK) return rc;
  if (!p->keyed()) {
    // Without a key only the engine's header probe is answered, as if the file were empty.
    if (p->kind == Kind::Main && amt == 100 && off == 0) {
      std::memset(buf, 0, 100);
      return SQLITE_IOERR_SHORT_READ;
    }
    return SQLITE_CANTOPEN;
  }
  if (amt <= 0) return SQLITE_OK;
  const sqlite3_int64 first = off / kSector;
  const sqlite3_int64 end = roundUp(off + amt);
  const size_t span = static_cast<size_t>(end - first * kSector);
  const size_t skip = static_cast<size_t>(off - first * kSector);
  const bool direct = skip == 0 && span == static_cast<size_t>(amt);
  uint8_t* data = direct ? static_cast<uint8_t*>(buf) : p->buffer(span);
  if (data == nullptr) return SQLITE_IOERR_NOMEM;

  int rc = p->real->pMethods->xRead(p->real, data, static_cast<int>(span), first * kSector);
  size_t whole = span;
  if (rc == SQLITE_IOERR_SHORT_READ) {
    // The read ends at the last whole sector on disk.
    sqlite3_int64 size = 0;
    if (p->real->pMethods->xFileSize(p->real, &size) != SQLITE_OK) return SQLITE_IOERR_READ;
    sqlite3_int64 avail = size / kSector * kSector - first * kSector;
    whole = avail <= 0 ? 0 : std::min(span, static_cast<size_t>(avail));
  } else if (rc != SQLITE_OK) {
    return rc;
  }
  if (whole > 0 && !p->cipher.decrypt(static_cast<uint64_t>(first), data, data, whole)) return SQLITE_IOERR_READ;

  auto* out = static_cast<uint8_t*>(buf);
  size_t got = whole > skip ? std::min(whole - skip, static_cast<size_t>(amt)) : 0;
  if (!direct && got > 0) std::memcpy(out, data + skip, got);
  if (got < static_cast<size_t>(amt)) {
    std::memset(out + got, 0, static_cast<size_t>(amt) - got);
    return SQLITE_IOERR_SHORT_READ;
  }
  return SQLITE_OK;
}

// Encrypts whole plaintext sectors (`plain`, or `data` itself) into `data` and writes them; a
// log's or journal's are added to its run when they continue it.
int writeSectors(XtsFile* p, uint8_t* data, sqlite3_int64 first, size_t span, const uint8_t* plain) {
  const uint8_t* from = plain != nullptr ? plain : data;
  if (p->kind == Kind::Derived && p->owner != nullptr && span <= kRunCapacity) {
    const bool continues =
        p->runBytes > 0 && first == p->runFirst + static_cast<sqlite3_int64>(p->runBytes / kXtsSectorSize);
    if (!continues || p->runBytes + span > kRunCapacity) {
      if (int rc = flushRun(p); rc != SQLITE_OK) return rc;
    }
    if (p->run == nullptr) {
      p->run = static_cast<uint8_t*>(std::malloc(kRunCapacity));
      if (p->run == nullptr) return SQLITE_IOERR_NOMEM;
    }
    if (p->runBytes == 0) p->runFirst = first;
    if (!p->cipher.encrypt(static_cast<uint64_t>(first), from, p->run + p->runBytes, span)) {
      p->forget();
      return SQLITE_IOERR_WRITE;
    }
    p->runBytes += span;
    p->owner->pendingChild = p;
    if (p->sizeKnown()) p->knownSize = std::max(p->knownSize, first * kSector + static_cast<sqlite3_int64>(span));
    return SQLITE_OK;
  }
  if (int rc = flushRun(p); rc != SQLITE_OK) return rc;
  if (!p->cipher.encrypt(static_cast<uint64_t>(first), from, data, span)) {
    p->forget();
    return SQLITE_IOERR_WRITE;
  }
  int rc = p->real->pMethods->xWrite(p->real, data, static_cast<int>(span), first * kSector);
  if (rc != SQLITE_OK) {
    p->forget();
  } else if (p->sizeKnown()) {
    p->knownSize = std::max(p->knownSize, first * kSector + static_cast<sqlite3_int64>(span));
  }
  return rc;
}

int xtsWrite(sqlite3_file* f, const void* buf, int amt, sqlite3_int64 off) {
  XtsFile* p = self(f);
  if (!p->keyed()) return SQLITE_READONLY;
  if (amt <= 0) return SQLITE_OK;
  auto* src = static_cast<const uint8_t*>(buf);
  size_t len = static_cast<size_t>(amt);

  // A write that continues the held-back sector takes it in; any other write lets it go first.
  size_t carried = 0;  // bytes of the held-back sector that now lead this write
  if (p->pendIndex >= 0) {
    if (off == p->pendIndex * kSector + static_cast<sqlite3_int64>(p->pendHi) && p->pendLo == 0) {
      const size_t n = std::min(len, kXtsSectorSize - p->pendHi);
      if (p->pendHi + n < kXtsSectorSize) {
        std::memcpy(p->pend + p->pendHi, src, n);
        p->pendHi += n;
        return SQLITE_OK;
      }
      carried = p->pendHi;
      off = p->pendIndex * kSector;
    } else if (int rc = flushPending(p); rc != SQLITE_OK) {
      return rc;
    }
  }

  const sqlite3_int64 wend = off + static_cast<sqlite3_int64>(carried + len);
  const sqlite3_int64 first = off / kSector;
  const sqlite3_int64 end = roundUp(wend);
  const sqlite3_int64 last = end / kSector - 1;
  const size_t span = static_cast<size_t>(end - first * kSector);
  const size_t skip = static_cast<size_t>(off - first * kSector);
  const bool headPartial = skip != 0;
  const bool tailPartial = wend % kSector != 0;
  // Logs and journals hold their last partial sector back; a database file writes it at once.
  const bool holdBack = tailPartial && p->kind == Kind::Derived && p->owner != nullptr;
  uint8_t* data = p->buffer(span);
  if (data == nullptr) return SQLITE_IOERR_NOMEM;
  // The carried bytes are copied into `data` below; the held-back sector is this write's now.
  if (carried > 0) p->pendIndex = -1;

  if (holdBack && (last != first || !headPartial)) {
    // Everything before the last sector goes out now; the last sector is held back.
    const size_t lastStart = static_cast<size_t>((last - first) * kSector);
    if (headPartial) {
      if (int rc = plainForRewrite(p, first, data); rc != SQLITE_OK) return rc;
    }
    if (carried > 0) std::memcpy(data, p->pend, carried);
    std::memcpy(data + skip + carried, src, len);
    p->pendIndex = last;
    p->pendLo = 0;
    p->pendHi = static_cast<size_t>(wend - last * kSector);
    std::memcpy(p->pend, data + lastStart, p->pendHi);
    if (p->owner != nullptr) p->owner->pendingChild = p;
    if (lastStart == 0) return SQLITE_OK;
    p->dropTail(first, last);
    return writeSectors(p, data, first, lastStart);
  }
  if (holdBack) {
    // A piece inside one sector that does not start it: held back as it is.
    p->pendIndex = first;
    p->pendLo = skip;
    p->pendHi = skip + len;
    std::memcpy(p->pend + skip, src, len);
    if (p->owner != nullptr) p->owner->pendingChild = p;
    return SQLITE_OK;
  }

  if (!headPartial && !tailPartial) {
    p->dropTail(first, last + 1);
    if (carried == 0) return writeSectors(p, data, first, span, src);
    std::memcpy(data, p->pend, carried);
    std::memcpy(data + carried, src, len);
    return writeSectors(p, data, first, span);
  }
  const bool lastPartial = tailPartial && (last != first || !headPartial);
  int rc = SQLITE_OK;
  if (headPartial) rc = plainForRewrite(p, first, data);
  uint8_t* lastSector = data + (last - first) * kSector;
  if (rc == SQLITE_OK && lastPartial) rc = plainForRewrite(p, last, lastSector);
  if (rc != SQLITE_OK) return rc;
  if (carried > 0) std::memcpy(data, p->pend, carried);
  std::memcpy(data + skip + carried, src, len);
  p->tailIndex = -1;
  if (tailPartial) {
    std::memcpy(p->tail, lastSector, kXtsSectorSize);
    p->tailEpoch = p->epoch();
    p->tailIndex = last;
  }
  return writeSectors(p, data, first, span);
}

int xtsTruncate(sqlite3_file* f, sqlite3_int64 size) {
  XtsFile* p = self(f);
  if (int rc = flushPending(p); rc != SQLITE_OK) return rc;
  p->forget();
  return p->real->pMethods->xTruncate(p->real, roundUp(size));
}

// Every operation but a write first puts a held-back sector of the file, or of the database's
// log or journal, on disk.
int flushAll(XtsFile* p) {
  int rc = flushPending(p);
  return rc == SQLITE_OK ? flushChild(p) : rc;
}

int xtsSync(sqlite3_file* f, int flags) {
  if (int rc = flushAll(self(f)); rc != SQLITE_OK) return rc;
  return self(f)->real->pMethods->xSync(self(f)->real, flags);
}
// Every write of the layer is of whole sectors, so a partial last sector is what a torn write left
// (a power cut while the file grew), never committed data: the file ends at its last whole sector,
// where its reads end too. Reporting the raw length would have the engine read a frame or page
// that ends in that sector and fail on the short read, as the rebuild of a log's index does.
int xtsFileSize(sqlite3_file* f, sqlite3_int64* size) {
  if (int rc = flushPending(self(f)); rc != SQLITE_OK) return rc;
  sqlite3_int64 raw = 0;
  int rc = self(f)->real->pMethods->xFileSize(self(f)->real, &raw);
  if (rc != SQLITE_OK) return rc;
  *size = raw / kSector * kSector;
  return SQLITE_OK;
}
int xtsLock(sqlite3_file* f, int lock) {
  if (int rc = flushAll(self(f)); rc != SQLITE_OK) return rc;
  self(f)->lockEpoch++;
  return self(f)->real->pMethods->xLock(self(f)->real, lock);
}
int xtsUnlock(sqlite3_file* f, int lock) {
  if (int rc = flushAll(self(f)); rc != SQLITE_OK) return rc;
  self(f)->lockEpoch++;
  return self(f)->real->pMethods->xUnlock(self(f)->real, lock);
}
int xtsCheckReservedLock(sqlite3_file* f, int* out) {
  return self(f)->real->pMethods->xCheckReservedLock(self(f)->real, out);
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "hexkey": 128 hexadecimal digits. An invalid key is an input/output error; the key of a
// database cannot change once entered, since pages may already be cached or written under it.
int enterHexKey(XtsFile* p, const char* hex, char** answer) {
  uint8_t key[kDatabaseKeyBytes];
  bool valid = hex != nullptr && std::strlen(hex) == 2 * kDatabaseKeyBytes;
  for (size_t i = 0; valid && i < kDatabaseKeyBytes; i++) {
    int hi = hexDigit(hex[2 * i]), lo = hexDigit(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) valid = false;
    key[i] = static_cast<uint8_t>(valid ? (hi << 4) | lo : 0);
  }
  int rc = SQLITE_OK;
  if (!valid) {
    rc = SQLITE_IOERR;
  } else if (p->keySize != 0) {
    if (p->keySize != kDatabaseKeyBytes || CRYPTO_memcmp(p->key, key, kDatabaseKeyBytes) != 0) {
      rc = SQLITE_ERROR;
      *answer = sqlite3_mprintf("the database key is already entered");
    }
  } else if (!p->cipher.setKey(key, kDatabaseKeyBytes).ok()) {
    rc = SQLITE_IOERR;
  } else {
    std::memcpy(p->key, key, kDatabaseKeyBytes);
    p->keySize = kDatabaseKeyBytes;
  }
  zeroBytes(key, sizeof key);
  if (rc == SQLITE_OK) *answer = sqlite3_mprintf("ok");
  return rc;
}

int xtsFileControl(sqlite3_file* f, int op, void* arg) {
  XtsFile* p = self(f);
  if (int rc = flushAll(p); rc != SQLITE_OK) return rc;
  switch (op) {
    case SQLITE_FCNTL_PRAGMA: {
      auto** args = static_cast<char**>(arg);
      if (p->kind == Kind::Main && args[1] != nullptr && sqlite3_stricmp(args[1], "hexkey") == 0)
        return enterHexKey(p, args[2], &args[0]);
      break;
    }
    case SQLITE_FCNTL_SIZE_HINT: {
      sqlite3_int64 hint = roundUp(*static_cast<sqlite3_int64*>(arg));
      return p->real->pMethods->xFileControl(p->real, op, &hint);
    }
    case SQLITE_FCNTL_CHUNK_SIZE: {
      int chunk = static_cast<int>(roundUp(*static_cast<int*>(arg)));
      return p->real->pMethods->xFileControl(p->real, op, &chunk);
    }
    default:
      break;
  }
  return p->real->pMethods->xFileControl(p->real, op, arg);
}

int xtsSectorSize(sqlite3_file* f) {
  int under = self(f)->real->pMethods->xSectorSize(self(f)->real);
  if (under <= 0) under = static_cast<int>(kSector);
  return std::lcm(under, static_cast<int>(kSector));
}

int xtsDeviceCharacteristics(sqlite3_file* f) {
  // Sectors are rewritten as a whole after a read, so no write is atomic, overwrites are not
  // power-safe and an append is not a pure append.
  int caps = self(f)->real->pMethods->xDeviceCharacteristics(self(f)->real);
  caps &= ~(SQLITE_IOCAP_ATOMIC | SQLITE_IOCAP_ATOMIC512 | SQLITE_IOCAP_ATOMIC1K | SQLITE_IOCAP_ATOMIC2K |
            SQLITE_IOCAP_ATOMIC4K | SQLITE_IOCAP_ATOMIC8K | SQLITE_IOCAP_ATOMIC16K | SQLITE_IOCAP_ATOMIC32K |
            SQLITE_IOCAP_ATOMIC64K | SQLITE_IOCAP_SAFE_APPEND | SQLITE_IOCAP_POWERSAFE_OVERWRITE |
            SQLITE_IOCAP_BATCH_ATOMIC);
  return caps;
}

// The write-ahead-log index is the default layer's shared memory, kept plain.
int xtsShmMap(sqlite3_file* f, int page, int size, int extend, void volatile** out) {
  return self(f)->real->pMethods->xShmMap(self(f)->real, page, size, extend, out);
}
int xtsShmLock(sqlite3_file* f, int offset, int n, int flags) {
  int rc = flushAll(self(f));
  // A lock is given up even when the held-back bytes cannot be written (a full disk): the engine
  // ignores a failed unlock, and a write lock kept that way would refuse every later write until
  // the process ends.
  if (rc != SQLITE_OK && (flags & SQLITE_SHM_UNLOCK) == 0) return rc;
  self(f)->lockEpoch++;
  int locked = self(f)->real->pMethods->xShmLock(self(f)->real, offset, n, flags);
  return rc != SQLITE_OK ? rc : locked;
}
void xtsShmBarrier(sqlite3_file* f) {
  // The engine publishes new log frames to readers right after this barrier. In full synchronous
  // mode (the store's) the log was synced, and so written out, before; a failure here stays held
  // back and is reported by the log's next operation.
  (void)flushAll(self(f));
  self(f)->real->pMethods->xShmBarrier(self(f)->real);
}
int xtsShmUnmap(sqlite3_file* f, int deleteFlag) {
  (void)flushAll(self(f));
  return self(f)->real->pMethods->xShmUnmap(self(f)->real, deleteFlag);
}

// Version 2: no xFetch/xUnfetch, so the engine never maps the file into memory.
const sqlite3_io_methods kMethods = {
    2,
    xtsClose,
    xtsRead,
    xtsWrite,
    xtsTruncate,
    xtsSync,
    xtsFileSize,
    xtsLock,
    xtsUnlock,
    xtsCheckReservedLock,
    xtsFileControl,
    xtsSectorSize,
    xtsDeviceCharacteristics,
    xtsShmMap,
    xtsShmLock,
    xtsShmBarrier,
    xtsShmUnmap,
    nullptr,
    nullptr,
};

int xtsOpen(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* f, int flags, int* outFlags) {
  const bool temporary = name == nullptr;
  const bool mainDb = !temporary && (flags & SQLITE_OPEN_MAIN_DB) != 0;
  const bool derived = !temporary && (flags & (SQLITE_OPEN_WAL | SQLITE_OPEN_MAIN_JOURNAL)) != 0;
  if (!temporary && !mainDb && !derived) {
    // Not covered (super-journals and the like): the default layer's file in our place.
    return gBase->xOpen(gBase, name, f, flags, outFlags);
  }

  XtsFile* owner = nullptr;
  if (derived) {
    sqlite3_file* db = sqlite3_database_file_object(name);
    if (db == nullptr || db->pMethods != &kMethods) {
      f->pMethods = nullptr;
      return SQLITE_CANTOPEN;
    }
    owner = self(db);
  }

  auto* p = new (f) XtsFile{};
  p->base.pMethods = nullptr;
  p->real = reinterpret_cast<sqlite3_file*>(reinterpret_cast<uint8_t*>(f) + kHeaderSize);
  p->kind = temporary ? Kind::Temporary : mainDb ? Kind::Main : Kind::Derived;
  p->owner = owner;
  p->forget();
  p->pendIndex = -1;
  std::memset(p->real, 0, static_cast<size_t>(gBase->szOsFile));

  int rc = SQLITE_OK;
  if (temporary) {
    // Two AES-128 halves drawn afresh; equal halves are redrawn.
    uint8_t key[32];
    rc = SQLITE_IOERR;
    for (int tries = 0; tries < 4 && rc != SQLITE_OK; tries++) {
      if (randomBytes(key, sizeof key).ok() && p->cipher.setKey(key, sizeof key).ok()) rc = SQLITE_OK;
    }
    zeroBytes(key, sizeof key);
  } else if (derived) {
    (void)p->keyed();
  }
  if (rc == SQLITE_OK) {
    rc = gBase->xOpen(gBase, name, p->real, flags, outFlags);
  }
  if (rc != SQLITE_OK) {
    if (p->real->pMethods != nullptr) p->real->pMethods->xClose(p->real);
    p->~XtsFile();
    f->pMethods = nullptr;
    return rc;
  }
  p->base.pMethods = &kMethods;
  return SQLITE_OK;
}

int xtsDelete(sqlite3_vfs*, const char* name, int syncDir) { return gBase->xDelete(gBase, name, syncDir); }
int xtsAccess(sqlite3_vfs*, const char* name, int flags, int* out) { return gBase->xAccess(gBase, name, flags, out); }
int xtsFullPathname(sqlite3_vfs*, const char* name, int n, char* out) {
  return gBase->xFullPathname(gBase, name, n, out);
}
void* xtsDlOpen(sqlite3_vfs*, const char* name) { return gBase->xDlOpen(gBase, name); }
void xtsDlError(sqlite3_vfs*, int n, char* msg) { gBase->xDlError(gBase, n, msg); }
void (*xtsDlSym(sqlite3_vfs*, void* h, const char* sym))(void) { return gBase->xDlSym(gBase, h, sym); }
void xtsDlClose(sqlite3_vfs*, void* h) { gBase->xDlClose(gBase, h); }
int xtsRandomness(sqlite3_vfs*, int n, char* out) { return gBase->xRandomness(gBase, n, out); }
int xtsSleep(sqlite3_vfs*, int us) { return gBase->xSleep(gBase, us); }
int xtsCurrentTime(sqlite3_vfs*, double* out) { return gBase->xCurrentTime(gBase, out); }
int xtsGetLastError(sqlite3_vfs*, int n, char* out) {
  return gBase->xGetLastError != nullptr ? gBase->xGetLastError(gBase, n, out) : 0;
}
int xtsCurrentTimeInt64(sqlite3_vfs*, sqlite3_int64* out) { return gBase->xCurrentTimeInt64(gBase, out); }

}  // namespace

Status registerXtsVfs() {
  static std::once_flag once;
  static int rc = SQLITE_OK;
  std::call_once(once, [] {
    rc = sqlite3_initialize();
    if (rc != SQLITE_OK) return;
    gBase = sqlite3_vfs_find(nullptr);
    if (gBase == nullptr || gBase->iVersion < 2) {
      rc = SQLITE_ERROR;
      return;
    }
    gVfs = sqlite3_vfs{};
    gVfs.iVersion = 2;
    gVfs.szOsFile = static_cast<int>(kHeaderSize) + gBase->szOsFile;
    gVfs.mxPathname = gBase->mxPathname;
    gVfs.zName = kXtsVfsName;
    gVfs.xOpen = xtsOpen;
    gVfs.xDelete = xtsDelete;
    gVfs.xAccess = xtsAccess;
    gVfs.xFullPathname = xtsFullPathname;
    gVfs.xDlOpen = xtsDlOpen;
    gVfs.xDlError = xtsDlError;
    gVfs.xDlSym = xtsDlSym;
    gVfs.xDlClose = xtsDlClose;
    gVfs.xRandomness = xtsRandomness;
    gVfs.xSleep = xtsSleep;
    gVfs.xCurrentTime = xtsCurrentTime;
    gVfs.xGetLastError = xtsGetLastError;
    gVfs.xCurrentTimeInt64 = xtsCurrentTimeInt64;
    rc = sqlite3_vfs_register(&gVfs, 0);
  });
  if (rc != SQLITE_OK) return errorf("register xts file layer: {}", sqlite3_errstr(rc));
  return {};
}

bool xtsVfsEncrypts() { return true; }

}  // namespace tovana::storage
