// A TCP socket on the loopback interface for the tests' own servers and raw clients: a POSIX
// descriptor or a Winsock SOCKET behind one small interface, so that tests never name either.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tovana::testing {

class LoopbackSocket {
 public:
  LoopbackSocket() = default;
  ~LoopbackSocket();
  LoopbackSocket(LoopbackSocket&& o) noexcept;
  LoopbackSocket& operator=(LoopbackSocket&& o) noexcept;
  LoopbackSocket(const LoopbackSocket&) = delete;
  LoopbackSocket& operator=(const LoopbackSocket&) = delete;

  // A listener on a free port of 127.0.0.1 (or ::1); invalid when it cannot listen there.
  static LoopbackSocket listen(bool ipv6 = false, int backlog = 16);
  // A connection to a numeric "host:port" or "[v6]:port"; invalid when refused.
  static LoopbackSocket connect(const std::string& address);

  bool valid() const { return fd_ != -1; }
  // The local port (the listener's).
  int port() const;
  // The next connection on a listener; invalid on failure.
  LoopbackSocket accept() const;
  // True when a read (or an accept) would not wait: data, the end of the stream or an error.
  bool waitReadable(std::chrono::milliseconds timeout) const;
  // Bytes read into buf, 0 at the end of the stream, -1 on an error or a time-out.
  long receive(char* buf, size_t n) const;
  // Sends all of `bytes`; false when the connection failed. Never raises SIGPIPE.
  bool sendAll(std::string_view bytes) const;
  // Ends one direction (or both): the peer reads the end of the stream, a blocked read here returns.
  void shutdownWrite() const;
  void shutdownBoth() const;
  // A blocking read gives up after this long.
  void setReceiveTimeout(std::chrono::milliseconds timeout) const;
  void close();
  // The descriptor or SOCKET, for a library that takes one (OpenSSL's SSL_set_fd).
  intptr_t native() const { return fd_; }

 private:
  explicit LoopbackSocket(intptr_t fd) : fd_(fd) {}
  intptr_t fd_ = -1;
};

}  // namespace tovana::testing
