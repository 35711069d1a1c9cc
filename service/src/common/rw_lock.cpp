/*
 * Keeps the reader count, the waiting-writer count and the writer flag under one mutex with one
 * condition variable; unlock and the last unlock_shared wake all waiters to recheck. A writer
 * counts itself as waiting before it sleeps, and readers wait while that count is nonzero, which
 * gives writers priority.
 */
#include "common/rw_lock.h"

namespace tovana {

void WriterFirstMutex::lock() {
  std::unique_lock<std::mutex> l(m_);
  writersWaiting_++;
  cv_.wait(l, [&] { return !writer_ && readers_ == 0; });
  writersWaiting_--;
  writer_ = true;
}

bool WriterFirstMutex::try_lock() {
  std::lock_guard<std::mutex> l(m_);
  if (writer_ || readers_ > 0) return false;
  writer_ = true;
  return true;
}

void WriterFirstMutex::unlock() {
  std::lock_guard<std::mutex> l(m_);
  writer_ = false;
  cv_.notify_all();
}

void WriterFirstMutex::lock_shared() {
  std::unique_lock<std::mutex> l(m_);
  cv_.wait(l, [&] { return !writer_ && writersWaiting_ == 0; });
  readers_++;
}

void WriterFirstMutex::unlock_shared() {
  std::lock_guard<std::mutex> l(m_);
  if (--readers_ == 0) cv_.notify_all();
}

int WriterFirstMutex::waitingWriters() {
  std::lock_guard<std::mutex> l(m_);
  return writersWaiting_;
}

}  // namespace tovana
