// A reader/writer lock that prefers writers, for state that many requests read at once and a few
// operations must own alone (the vault's open workspace). Meets the standard Lockable and
// SharedLockable requirements, so std::unique_lock and std::shared_lock work with it.
#pragma once

#include <condition_variable>
#include <mutex>

namespace tovana {

// Reader/writer lock that prefers writers: once a writer waits, new readers queue behind it, so a
// writer never starves behind a stream of readers. Not recursive: a thread that
// holds it in either mode must not take it again.
class WriterFirstMutex {
 public:
  void lock();
  void unlock();
  bool try_lock();
  void lock_shared();
  void unlock_shared();
  // Writers queued for the lock right now (diagnostics and tests).
  int waitingWriters();

 private:
  std::mutex m_;
  std::condition_variable cv_;
  int readers_ = 0;
  int writersWaiting_ = 0;
  bool writer_ = false;
};

}  // namespace tovana
