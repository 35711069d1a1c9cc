// The HTTP/1.1 server of the local service: one thread per connection, each with its own I/O
// context so that every read and write runs under a deadline (header, whole request, write,
// idle). A handler reads the body only if it wants it; whatever it leaves unread is drained when
// small, otherwise the connection is closed after the answer, so keep-alive never desynchronises.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "api/router.h"
#include "common/error.h"

namespace tovana::api {

struct ServerSettings {
  std::chrono::milliseconds readHeaderTimeout{5000};  // to receive a request's headers
  std::chrono::milliseconds readTimeout{15000};       // to receive a whole request, body included
  std::chrono::milliseconds writeTimeout{15000};      // from the start of writing the answer to its end
  std::chrono::milliseconds idleTimeout{30000};       // between requests on a kept-alive connection
  size_t maxHeaderBytes = 65536;
  // Connections open at once. A newcomer past the cap closes, oldest first, a connection that
  // has not yet presented the token; only when none is left the token holder's connection idle
  // the longest; when every one is busy, the newcomer itself is closed.
  size_t maxConnections = 128;
  // Of those, the room only connections that presented the token can fill: the others are
  // closed oldest first once they hold the rest.
  size_t reservedForAuthorized = 32;
  // The deadline of a new connection's first request head, counted from its acceptance, while
  // connections without the token hold half of their room or more.
  std::chrono::milliseconds pressuredHeaderTimeout{1000};
  // After accepting fails for want of descriptors, memory or threads, accepting pauses this long
  // and then goes on; the connections already open are served meanwhile.
  std::chrono::milliseconds acceptRetryDelay{250};
  size_t drainLimit = 262144;  // an unread body up to this size is read and dropped
};

class HttpServer {
 public:
  explicit HttpServer(Handler handler, ServerSettings settings = {});
  // Shuts down (without waiting) if still serving and joins every connection thread.
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds a TCP listener on "host:port" ("[::1]:0" for IPv6; port 0 picks a free one).
  Status listen(std::string_view address);
  // The bound address as a URL authority takes it: "127.0.0.1:43121", "[::1]:43121".
  std::string boundAddress() const;
  bool boundIsLoopback() const;

  // Accepts and serves connections until shutdown(); success when shutdown ended it.
  Status serve();
  // Stops accepting, closes idle connections and lets active requests finish; fails with
  // "context deadline exceeded" when some are still running at the deadline (those are then
  // closed).
  Status shutdown(std::chrono::milliseconds deadline);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// True for 127.0.0.0/8, ::1 and IPv4-mapped loopback addresses.
bool isLoopbackAddress(std::string_view ip);

}  // namespace tovana::api
