// A COM interface pointer that is released when it goes.
#pragma once

#include <unknwn.h>

namespace tovana::platform {

template <typename T>
class Com {
 public:
  Com() = default;
  Com(Com&& o) noexcept : p_(o.p_) { o.p_ = nullptr; }
  Com(const Com&) = delete;
  Com& operator=(const Com&) = delete;
  ~Com() { reset(); }
  // Takes a reference of its own.
  void hold(T* p) {
    if (p != nullptr) p->AddRef();
    reset();
    p_ = p;
  }
  void reset() {
    if (p_ != nullptr) p_->Release();
    p_ = nullptr;
  }
  // For an out parameter: the reference it receives is this one's.
  T** put() {
    reset();
    return &p_;
  }
  T* get() const { return p_; }
  T* operator->() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  T* p_ = nullptr;
};

}  // namespace tovana::platform
