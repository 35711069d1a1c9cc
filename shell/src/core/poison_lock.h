// A value behind a mutex that remembers when a holder left by an exception (a "poisoned" lock).
// The mark is never cleared; every user decides what a poisoned value means for it. C++ mutexes
// carry no such mark, and the runtime state must be able to tell a half-made change from a sound one.
#pragma once

#include <exception>
#include <mutex>

namespace tovana::shell {

template <typename T>
class PoisonLock {
 public:
  class Guard {
   public:
    explicit Guard(PoisonLock& owner)
        : owner_(owner), lock_(owner.mu_), exceptions_(std::uncaught_exceptions()) {}
    ~Guard() {
      if (std::uncaught_exceptions() > exceptions_) owner_.poisoned_ = true;
    }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;

    bool poisoned() const { return owner_.poisoned_; }
    T& operator*() { return owner_.value_; }
    T* operator->() { return &owner_.value_; }

   private:
    PoisonLock& owner_;
    std::lock_guard<std::mutex> lock_;
    int exceptions_;
  };

  PoisonLock() = default;
  explicit PoisonLock(T value) : value_(std::move(value)) {}

  Guard lock() { return Guard(*this); }

 private:
  std::mutex mu_;
  bool poisoned_ = false;  // read and written only with mu_ held
  T value_{};
};

}  // namespace tovana::shell
