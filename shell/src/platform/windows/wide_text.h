// UTF-8 (the program's text) to UTF-16 (the wide-character calls) and back, and the system's
// text for an error code.
#pragma once

#include <windows.h>

#include <string>
#include <string_view>

#include "common/error.h"

namespace tovana::platform {

std::wstring to_wide(std::string_view utf8);
std::string to_utf8(std::wstring_view wide);
// "what: the system's message (error N)".
Error win_error(std::string_view what, DWORD code = GetLastError());
Error hresult_error(std::string_view what, HRESULT hr);

// Closes a handle when it goes; INVALID_HANDLE_VALUE and null both stand for none.
class OwnedHandle {
 public:
  OwnedHandle() = default;
  explicit OwnedHandle(HANDLE h) : h_(h) {}
  OwnedHandle(OwnedHandle&& o) noexcept : h_(o.release()) {}
  OwnedHandle& operator=(OwnedHandle&& o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
  }
  OwnedHandle(const OwnedHandle&) = delete;
  OwnedHandle& operator=(const OwnedHandle&) = delete;
  ~OwnedHandle() { reset(); }
  HANDLE get() const { return h_; }
  bool valid() const { return h_ != nullptr && h_ != INVALID_HANDLE_VALUE; }
  HANDLE release() {
    HANDLE h = h_;
    h_ = nullptr;
    return h;
  }
  void reset(HANDLE h = nullptr) {
    if (valid()) CloseHandle(h_);
    h_ = h;
  }

 private:
  HANDLE h_ = nullptr;
};

}  // namespace tovana::platform
