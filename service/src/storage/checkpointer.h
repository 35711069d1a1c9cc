// The checkpointer of an encrypted store: a connection of its own and a thread that copy the log
// back into the database while the store's connection goes on writing, so that no writer holds
// the connection while tens of megabytes of log are decrypted, re-encrypted and synced. Its copies
// are passive: they copy what no reader still needs and never wait for, nor block, the writers.
#pragma once

#include <sqlite3.h>

#include <thread>

#include "storage/mutex.h"

namespace tovana::storage {

// Log pages after which a commit wakes the checkpointer (64 MiB, the size of the cache: fewer
// copies of the same pages), and after which the committing connection copies the log back
// itself because the checkpointer could not (1 GiB: a backstop, never reached while the
// checkpointer keeps up).
inline constexpr int kCheckpointPages = 16384;
inline constexpr int kOwnCheckpointPages = 262144;

class Checkpointer {
 public:
  Checkpointer() = default;
  Checkpointer(const Checkpointer&) = delete;
  Checkpointer& operator=(const Checkpointer&) = delete;
  ~Checkpointer() { stop(); }

  // Takes `own` (the checkpointer's connection, opened on the store's file) and starts the thread;
  // from then on every commit on `writer` that leaves a long log wakes it.
  void start(sqlite3* own, sqlite3* writer);
  // Asks for a copy of the log.
  void wake() EXCLUDES(mu_);
  // Ends the thread (a copy under way first finishes) and closes its connection. Harmless twice.
  void stop() EXCLUDES(mu_);

 private:
  void run() EXCLUDES(mu_);

  sqlite3* db_ = nullptr;
  sqlite3* writer_ = nullptr;
  std::thread thread_;
  Mutex mu_;
  CondVar cv_;
  bool wanted_ GUARDED_BY(mu_) = false;
  bool stopping_ GUARDED_BY(mu_) = false;
};

}  // namespace tovana::storage
