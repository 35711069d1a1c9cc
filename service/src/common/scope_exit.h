// Clean-up that must run however a scope is left (early return, failure, exception): closing a
// store that was opened for one operation, removing a half-made file, wiping a secret. The
// callable runs once, when the guard goes out of scope, unless the guard was dismissed first.
#pragma once

#include <utility>

namespace tovana {

template <typename F>
class ScopeExit {
 public:
  explicit ScopeExit(F f) : f_(std::move(f)) {}
  ~ScopeExit() {
    if (armed_) f_();
  }
  ScopeExit(const ScopeExit&) = delete;
  ScopeExit& operator=(const ScopeExit&) = delete;

  // The clean-up will not run (the work it undoes is now kept).
  void dismiss() { armed_ = false; }

 private:
  F f_;
  bool armed_ = true;
};

}  // namespace tovana
