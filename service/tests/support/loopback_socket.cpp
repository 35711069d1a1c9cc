/*
 * Wraps one loopback TCP socket, POSIX or Winsock, in a move-only owner that closes it on
 * destruction. The platform differences (the flag that keeps the socket out of child programs, the
 * shutdown and no-signal constants, closing, polling and starting Winsock) sit in the anonymous
 * namespace, so the members below are written once. listen and connect return an invalid socket on
 * any failure. A listener's port, accept and waitReadable serve tests' own servers; receive,
 * sendAll and shutdown serve raw clients.
 */
#include "support/loopback_socket.h"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <cerrno>

namespace tovana::testing {

namespace {

#ifdef _WIN32
using Native = SOCKET;
constexpr int kPrivate = 0;  // the service program is given its three handles alone
constexpr int kShutWrite = SD_SEND;
constexpr int kShutBoth = SD_BOTH;
constexpr int kNoSignal = 0;  // Winsock raises no signal on a broken connection
void closeNative(Native s) { closesocket(s); }
int pollOne(Native s, int ms) {
  WSAPOLLFD p{s, POLLRDNORM, 0};
  return WSAPoll(&p, 1, ms);
}
// Winsock is started once for the program; it stays up until the program ends.
bool startWinsock() {
  // A function-local static is initialised once, even with several threads, so WSAStartup runs at
  // most once and its result is kept.
  static const bool started = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  return started;
}
#else
using Native = int;
// ORed into the socket type in listen and connect.
constexpr int kPrivate = SOCK_CLOEXEC;  // never inherited by a service program started later
constexpr int kShutWrite = SHUT_WR;
constexpr int kShutBoth = SHUT_RDWR;
constexpr int kNoSignal = MSG_NOSIGNAL;
void closeNative(Native s) { ::close(s); }
int pollOne(Native s, int ms) {
  pollfd p{s, POLLIN, 0};
  return ::poll(&p, 1, ms);
}
bool startWinsock() { return true; }
#endif

Native nativeOf(intptr_t fd) { return static_cast<Native>(fd); }

}  // namespace

LoopbackSocket::~LoopbackSocket() { close(); }

// The moved-from object gets -1, so its destructor closes nothing.
LoopbackSocket::LoopbackSocket(LoopbackSocket&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }

LoopbackSocket& LoopbackSocket::operator=(LoopbackSocket&& o) noexcept {
  if (this != &o) {
    // The descriptor already held here is closed before it is replaced, so it is not leaked.
    close();
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

LoopbackSocket LoopbackSocket::listen(bool ipv6, int backlog) {
  if (!startWinsock()) return {};
  // The zeroed storage leaves the port 0, so bind lets the system pick a free port, which port()
  // then reports.
  sockaddr_storage ss{};
  socklen_t len;
  if (ipv6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_addr = in6addr_loopback;
    len = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    len = sizeof *a;
  }
  Native s = ::socket(ss.ss_family, SOCK_STREAM | kPrivate, 0);
  // Wrapping the socket at once means each failing return below closes it through the destructor.
  LoopbackSocket out(static_cast<intptr_t>(s));
  if (!out.valid()) return {};
  if (::bind(s, reinterpret_cast<sockaddr*>(&ss), len) != 0 || ::listen(s, backlog) != 0) return {};
  return out;
}

LoopbackSocket LoopbackSocket::connect(const std::string& address) {
  if (!startWinsock()) return {};
  std::string host;
  std::string port;
  // For "[::1]:8080", close is 4, so host is "::1" and port starts at close + 2, giving "8080";
  // "[::1]" alone is rejected because 6 > 5.
  if (!address.empty() && address.front() == '[') {
    const auto close = address.find(']');
    if (close == std::string::npos || close + 2 > address.size()) return {};
    host = address.substr(1, close - 1);
    port = address.substr(close + 2);
  } else {
    const auto colon = address.rfind(':');
    if (colon == std::string::npos) return {};
    host = address.substr(0, colon);
    port = address.substr(colon + 1);
  }
  addrinfo hints{};
  // Numeric host and service only, so no name lookup is made.
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (getaddrinfo(host.c_str(), port.c_str(), &hints, &res) != 0) return {};
  LoopbackSocket out(static_cast<intptr_t>(::socket(res->ai_family, SOCK_STREAM | kPrivate, 0)));
  // Only the first address getaddrinfo returns is tried.
  const bool ok = out.valid() && ::connect(nativeOf(out.fd_), res->ai_addr, static_cast<socklen_t>(res->ai_addrlen)) == 0;
  freeaddrinfo(res);
  if (!ok) return {};
  return out;
}

int LoopbackSocket::port() const {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  // Returns 0 when the socket has no local address.
  if (getsockname(nativeOf(fd_), reinterpret_cast<sockaddr*>(&ss), &len) != 0) return 0;
  if (ss.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
  return ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
}

LoopbackSocket LoopbackSocket::accept() const {
  return LoopbackSocket(static_cast<intptr_t>(::accept(nativeOf(fd_), nullptr, nullptr)));
}

bool LoopbackSocket::waitReadable(std::chrono::milliseconds timeout) const {
  for (;;) {
    const int r = pollOne(nativeOf(fd_), static_cast<int>(timeout.count()));
    // A poll interrupted by a signal is retried with the full timeout again.
    if (r < 0 && errno == EINTR) continue;
    return r > 0;
  }
}

long LoopbackSocket::receive(char* buf, size_t n) const {
  for (;;) {
    // After setReceiveTimeout, a read that gives up fails here and is reported as -1.
    const auto r = ::recv(nativeOf(fd_), buf, static_cast<int>(n), 0);
    if (r < 0 && errno == EINTR) continue;
    return r < 0 ? -1 : static_cast<long>(r);
  }
}

bool LoopbackSocket::sendAll(std::string_view bytes) const {
  size_t off = 0;
  while (off < bytes.size()) {
    const auto n = ::send(nativeOf(fd_), bytes.data() + off, static_cast<int>(bytes.size() - off), kNoSignal);
    // A send that returns 0 counts as a failed connection, as an error does.
    if (n <= 0) {
      if (n < 0 && errno == EINTR) continue;
      return false;
    }
    off += static_cast<size_t>(n);
  }
  return true;
}

void LoopbackSocket::shutdownWrite() const { (void)::shutdown(nativeOf(fd_), kShutWrite); }
void LoopbackSocket::shutdownBoth() const { (void)::shutdown(nativeOf(fd_), kShutBoth); }

void LoopbackSocket::setReceiveTimeout(std::chrono::milliseconds timeout) const {
#ifdef _WIN32
  const DWORD ms = static_cast<DWORD>(timeout.count());
  (void)setsockopt(nativeOf(fd_), SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&ms), sizeof ms);
#else
  // 1500 ms becomes 1 second and 500000 microseconds.
  timeval tv{static_cast<time_t>(timeout.count() / 1000), static_cast<suseconds_t>(timeout.count() % 1000 * 1000)};
  (void)setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
#endif
}

void LoopbackSocket::close() {
  // Safe to call twice: the second call finds -1 and closes nothing.
  if (fd_ != -1) closeNative(nativeOf(fd_));
  fd_ = -1;
}

}  // namespace tovana::testing
