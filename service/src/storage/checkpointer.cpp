/*
 * Runs passive log copies on a thread and connection of its own, woken by a hook on the writer's
 * commits; stop ends the thread, unhooks the writer and closes the connection.
 */
#include "storage/checkpointer.h"

namespace tovana::storage {

namespace {

int walCommitted(void* arg, sqlite3* db, const char* schema, int pages) {
  // The writer copies the log itself only as a backstop; below that, a long log just wakes the
  // thread.
  if (pages >= kOwnCheckpointPages) {
    (void)sqlite3_wal_checkpoint_v2(db, schema, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
  } else if (pages >= kCheckpointPages) {
    static_cast<Checkpointer*>(arg)->wake();
  }
  return SQLITE_OK;
}

}  // namespace

void Checkpointer::start(sqlite3* own, sqlite3* writer) {
  db_ = own;
  writer_ = writer;
  sqlite3_wal_hook(writer_, walCommitted, this);
  thread_ = std::thread([this] { run(); });
}

void Checkpointer::run() {
  MutexLock lock(mu_);
  for (;;) {
    while (!wanted_ && !stopping_) cv_.wait(mu_);
    if (stopping_) return;
    wanted_ = false;
    // Unlocked during the copy so wake never blocks on it; a wake meanwhile causes one more pass.
    lock.unlock();
    // Passive: the next writer after a whole copy starts the log afresh.
    (void)sqlite3_wal_checkpoint_v2(db_, "main", SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
    lock.lock();
  }
}

void Checkpointer::wake() {
  MutexLock lock(mu_);
  wanted_ = true;
  cv_.notifyOne();
}

void Checkpointer::stop() {
  {
    MutexLock lock(mu_);
    stopping_ = true;
    cv_.notifyOne();
  }
  if (thread_.joinable()) thread_.join();
  if (writer_ != nullptr) {
    sqlite3_wal_hook(writer_, nullptr, nullptr);
    writer_ = nullptr;
  }
  if (db_ != nullptr) {
    sqlite3_close(db_);
    db_ = nullptr;
  }
}

}  // namespace tovana::storage
