// Failures as values. An Error carries its full text ("context: cause"), an optional sentinel
// identity that callers compare by address (never by text), and the wrapped cause.
// Result<T> holds either a value or an Error; Result<void> is success or an Error.
#pragma once

#include <fmt/format.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace tovana {

// A sentinel is a named failure with a fixed text; compare with Error::is.
struct Sentinel {
  const char* text;
};

class Error {
 public:
  explicit Error(std::string text) : text_(std::move(text)) {}
  Error(const Sentinel& s) : text_(s.text), sentinel_(&s) {}  // NOLINT: implicit on purpose

  const std::string& text() const { return text_; }
  const char* what() const { return text_.c_str(); }
  const Error* cause() const { return cause_.get(); }
  const Sentinel* sentinel() const { return sentinel_; }

  // True when this error or any cause in its chain is the sentinel.
  bool is(const Sentinel& s) const {
    for (const Error* e = this; e != nullptr; e = e->cause()) {
      if (e->sentinel_ == &s) return true;
    }
    return false;
  }

  // "context: cause", keeping this error inspectable as the cause.
  Error wrap(std::string_view context) const {
    Error out(fmt::format("{}: {}", context, text_));
    out.cause_ = std::make_shared<Error>(*this);
    return out;
  }

  // An error with its own text but this sentinel identity (for messages that must read differently).
  static Error withSentinel(const Sentinel& s, std::string text) {
    Error e(std::move(text));
    e.sentinel_ = &s;
    return e;
  }

 private:
  std::string text_;
  const Sentinel* sentinel_ = nullptr;
  std::shared_ptr<const Error> cause_;
};

inline Error wrapError(std::string_view context, const Error& cause) { return cause.wrap(context); }

template <typename... Args>
Error errorf(fmt::format_string<Args...> f, Args&&... args) {
  return Error(fmt::format(f, std::forward<Args>(args)...));
}

template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}  // NOLINT
  Result(const Sentinel& s) : v_(std::in_place_index<1>, Error(s)) {}  // NOLINT

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }

  const Error& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : e_(std::move(error)) {}  // NOLINT
  Result(const Sentinel& s) : e_(Error(s)) {}  // NOLINT

  bool ok() const { return !e_.has_value(); }
  explicit operator bool() const { return ok(); }
  const Error& error() const { return *e_; }

 private:
  std::optional<Error> e_;
};

using Status = Result<void>;

}  // namespace tovana

#define TOVANA_CONCAT_INNER(a, b) a##b
#define TOVANA_CONCAT(a, b) TOVANA_CONCAT_INNER(a, b)

// Returns the error of a Result-valued expression from the enclosing function.
#define TOVANA_TRY(expr)                                   \
  do {                                                     \
    auto&& tovana_try_r_ = (expr);                         \
    if (!tovana_try_r_.ok()) return tovana_try_r_.error(); \
  } while (0)

// Declares `lhs` from the value of a Result-valued expression, or returns its error.
#define TOVANA_ASSIGN(lhs, expr) TOVANA_ASSIGN_IMPL(TOVANA_CONCAT(tovana_assign_r_, __LINE__), lhs, expr)
#define TOVANA_ASSIGN_IMPL(tmp, lhs, expr) \
  auto tmp = (expr);                       \
  if (!tmp.ok()) return tmp.error();       \
  lhs = std::move(tmp).value()
