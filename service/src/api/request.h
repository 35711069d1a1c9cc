// What a route handler sees of one HTTP exchange: the request (method, path values, query,
// headers, and a body that is read only when the handler asks for it) and the answer it fills in.
// The body stays on the connection until read, so a handler can refuse a request before a large
// upload is received; the server drains or drops whatever is left unread.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "common/secure_bytes.h"

namespace tovana::storage {
class Store;
}

namespace tovana::api {

// A body longer than the limit the reader was given.
extern const Sentinel errBodyTooLarge;  // "request body is too large"

inline constexpr size_t kDefaultBodyLimit = 1048576;  // 1 MiB

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// Where a request's body comes from: the connection, or a fixed text in tests.
class BodySource {
 public:
  virtual ~BodySource() = default;
  // Up to n bytes into buf; 0 at the end of the body.
  virtual Result<size_t> read(char* buf, size_t n) = 0;
};

class Request {
 public:
  Request() = default;
  // A request with a body held in memory (tests, in-process callers).
  static Request make(std::string method, std::string target, std::string body = {}, HeaderList headers = {});

  std::string method;  // as sent, e.g. "GET"
  std::string target;  // the request target as sent, e.g. "/v1/desktop/voters?page=2"
  std::string path;    // the target's path, percent-decoded
  std::string rawPath;
  std::string rawQuery;
  HeaderList headers;
  Context ctx = Context::background();

  // The first value of a header (names compare without regard to ASCII case).
  std::optional<std::string_view> header(std::string_view name) const;
  // The first value of a query parameter, decoded ("+" is a blank); empty when absent.
  std::string query(std::string_view name) const;
  bool hasQuery(std::string_view name) const;
  // Every decoded value of a query parameter, in order.
  std::vector<std::string> queryValues(std::string_view name) const;
  // The path segment matched by "{name}" in the route's pattern; empty when there is none.
  std::string pathValue(std::string_view name) const;

  // The route's body limit (set by the router from the route; 1 MiB unless the route says more).
  size_t bodyLimit() const { return bodyLimit_; }
  void setBodyLimit(size_t n) { bodyLimit_ = n; }
  // Up to n bytes of the body; 0 at its end. Reading past bodyLimit() fails with errBodyTooLarge.
  Result<size_t> readBody(char* buf, size_t n);
  // The whole body, failing with errBodyTooLarge as soon as more than `limit` bytes arrive.
  Result<std::string> readAll(size_t limit);
  Result<std::string> readAll() { return readAll(bodyLimit_); }
  // The same into one wiping buffer sized once from the declared Content-Length (bodies that
  // carry voters' data: nothing is left behind in freed memory).
  Result<SecureBytes> readAllSecure(size_t limit);
  // True once the body was read to its end.
  bool bodyConsumed() const { return bodyDone_; }

  // Called by the token layer when the request carries the token: the server then keeps the
  // connection ahead of those that never did when connections run short.
  void markAuthorized() const {
    if (onAuthorized_) onAuthorized_();
  }

  // Used by the server and the router.
  void setBodySource(std::shared_ptr<BodySource> src) { body_ = std::move(src); }
  void setAuthorizedHook(std::function<void()> hook) { onAuthorized_ = std::move(hook); }
  std::vector<std::pair<std::string, std::string>>& pathValues() { return pathValues_; }

 private:
  std::shared_ptr<BodySource> body_;
  std::function<void()> onAuthorized_;
  size_t bodyLimit_ = kDefaultBodyLimit;
  size_t bodyRead_ = 0;
  bool bodyDone_ = false;
  std::vector<std::pair<std::string, std::string>> pathValues_;
  mutable std::optional<std::vector<std::pair<std::string, std::string>>> queryCache_;
  const std::vector<std::pair<std::string, std::string>>& parsedQuery() const;
};

class Response {
 public:
  int status = 200;
  HeaderList headers;
  std::string body;
  // Close the connection after this answer (a request without a valid token keeps none open).
  bool closeConnection = false;
  // The workspace store the request works on, held until its answer is settled: a lock waits
  // for it (see settleWorkspaceAnswer).
  std::shared_ptr<storage::Store> workspaceStore;

  // Replaces every value of the header (names compare without regard to ASCII case).
  void setHeader(std::string_view name, std::string value);
  std::optional<std::string_view> header(std::string_view name) const;
};

// Percent-decoding; with plusIsSpace "+" becomes a blank (query texts). Fails on a bad escape.
std::optional<std::string> percentDecode(std::string_view s, bool plusIsSpace);
// Splits a request target into raw path and raw query.
void splitTarget(std::string_view target, std::string& rawPath, std::string& rawQuery);
bool equalsIgnoreCase(std::string_view a, std::string_view b);

}  // namespace tovana::api
