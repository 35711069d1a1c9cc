/*
 * Starts the service program for a test and talks HTTP/1.1 to it. ServiceProcess builds the
 * child's environment from a few inherited variables and the test's Env and hands it to start.
 * waitReady then polls the captured stdout for the first line and takes the address from it.
 * waitExit, interrupt, terminate and kill act only while no exit status is recorded, and the
 * destructor kills and reaps a child still running. HttpConnection keeps one loopback socket and a
 * buffer of bytes read past the last answer, so requests can share a connection; httpRequest and
 * httpAuthed make one-off requests.
 */
#include "support/service_process.h"

#include <cstdlib>
#include <cstring>
#include <thread>

namespace tovana::testing {

namespace {

using Clock = std::chrono::steady_clock;

// ASCII comparison ignoring case; the cast to unsigned char keeps bytes above 127 valid for
// tolower.
bool lowerEquals(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

}  // namespace

ServiceProcess::Env ServiceProcess::defaultEnv(const TempDir& dir) {
  return Env{
      {"TOVANA_DESKTOP_TOKEN", kTestToken},
      {"TOVANA_DESKTOP_DATA_DIR", dir.file("data")},
      {"TOVANA_DESKTOP_ADDR", "127.0.0.1:0"},
      // Port 9 (discard) on loopback: nothing answers, nothing leaves the machine.
      {"TOVANA_TELEMETRY_ENDPOINT", "http://127.0.0.1:9/v1/events"},
  };
}

ServiceProcess::ServiceProcess(Env env) {
  std::vector<std::string> vars;
  // PATH; on Windows SystemRoot, without which Winsock does not start; and the sanitizer options,
  // so that a sanitizer build's program reports where the test run collects the reports.
  for (const char* name : {"PATH", "SystemRoot", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
    // A variable is inherited only when Env does not name it, so an Env entry with no value both
    // blocks inheritance and adds nothing, removing the variable from the child.
    if (const char* v = std::getenv(name); v != nullptr && env.count(name) == 0) vars.push_back(std::string(name) + "=" + v);
  }
  for (const auto& [k, v] : env) {
    if (v) vars.push_back(k + "=" + *v);
  }
  // A benchmark may run another build's program, to compare the two on the same machine.
  const char* other = std::getenv("TOVANA_BENCH_SERVICE_BINARY");
  // An empty program name makes start run the built-in service binary.
  start(vars, other != nullptr ? other : "");
}

ServiceProcess::~ServiceProcess() {
  // A recorded status_ means the child was already reaped, so there is nothing to kill.
  if (pid_ > 0 && !status_) {
    send(Stop::kill);
    (void)reap(std::chrono::hours(1));
  }
}

std::optional<std::string> ServiceProcess::waitReady(std::chrono::milliseconds timeout) {
  auto until = Clock::now() + timeout;
  while (Clock::now() < until) {
    std::string text = stdoutText();
    auto nl = text.find('\n');
    if (nl != std::string::npos) {
      const std::string key = "\"address\":\"";
      auto a = text.find(key);
      if (a == std::string::npos) return std::nullopt;
      auto b = text.find('"', a + key.size());
      address_ = text.substr(a + key.size(), b - a - key.size());
      return address_;
    }
    // A zero-length waitExit checks without waiting whether the child has already exited, so a
    // crashed start fails at once rather than at the deadline.
    if (waitExit(std::chrono::milliseconds(0))) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return std::nullopt;
}

std::optional<int> ServiceProcess::waitExit(std::chrono::milliseconds timeout) {
  if (!status_ && pid_ > 0) {
    status_ = reap(timeout);
    // After kill(), the status is always -1, whatever the child reported.
    if (status_ && killed_) status_ = -1;
  }
  return status_;
}

void ServiceProcess::interrupt() {
  if (pid_ > 0 && !status_) send(Stop::interrupt);
}

void ServiceProcess::terminate() {
  if (pid_ > 0 && !status_) send(Stop::terminate);
}

void ServiceProcess::kill() {
  if (pid_ > 0 && !status_) {
    killed_ = true;
    send(Stop::kill);
  }
}

std::string ServiceProcess::stdoutText() const { return readAll(dir_.file("stdout")); }
std::string ServiceProcess::stderrText() const { return readAll(dir_.file("stderr")); }

std::string HttpAnswer::header(const std::string& name) const {
  for (const auto& [k, v] : headers) {
    if (lowerEquals(k, name)) return v;
  }
  return {};
}

bool HttpAnswer::hasHeader(const std::string& name) const {
  for (const auto& kv : headers) {
    if (lowerEquals(kv.first, name)) return true;
  }
  return false;
}

// The address string also serves as the Host header of each request.
HttpConnection::HttpConnection(const std::string& address) : sock_(LoopbackSocket::connect(address)), host_(address) {}

HttpConnection::~HttpConnection() = default;

bool HttpConnection::sendRaw(const std::string& bytes) { return sock_.valid() && sock_.sendAll(bytes); }

namespace {
// Reads more bytes into buf; false on time-out, error or end of stream.
bool readMore(const LoopbackSocket& sock, std::string& buf, Clock::time_point until) {
  // Each call waits only for the time left before the shared deadline and appends one read of at
  // most 64 KiB.
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
  if (left.count() <= 0 || !sock.waitReadable(left)) return false;
  char tmp[65536];
  long n = sock.receive(tmp, sizeof tmp);
  if (n <= 0) return false;
  buf.append(tmp, static_cast<size_t>(n));
  return true;
}
}  // namespace

HttpAnswer HttpConnection::readAnswer(bool head, std::chrono::milliseconds timeout) {
  HttpAnswer a;
  if (!sock_.valid()) return a;
  auto until = Clock::now() + timeout;
  for (;;) {
    size_t end;
    // Bytes left in buf_ by an earlier answer may already hold the whole head.
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos) {
      if (!readMore(sock_, buf_, until)) return a;
    }
    std::string head_text = buf_.substr(0, end);
    // Removes the head and its blank line, leaving any body bytes at the front of buf_.
    buf_.erase(0, end + 4);
    size_t lineEnd = head_text.find("\r\n");
    std::string statusLine = head_text.substr(0, lineEnd);
    a = HttpAnswer();
    // The status is the number after the first space: "HTTP/1.1 204 No Content" gives 204.
    a.status = std::atoi(statusLine.substr(statusLine.find(' ') + 1).c_str());
    // Header lines start after the status line's CRLF; a head with only a status line has no
    // headers.
    size_t pos = lineEnd == std::string::npos ? head_text.size() : lineEnd + 2;
    while (pos < head_text.size()) {
      size_t e = head_text.find("\r\n", pos);
      if (e == std::string::npos) e = head_text.size();
      std::string line = head_text.substr(pos, e - pos);
      auto colon = line.find(':');
      std::string v = line.substr(colon + 1);
      while (!v.empty() && v.front() == ' ') v.erase(0, 1);
      a.headers.emplace_back(line.substr(0, colon), v);
      pos = e + 2;
    }
    // An interim 100 Continue is dropped and the loop reads the next head from the same buffer.
    if (a.status != 100) break;
  }
  // HEAD answers, 204, 304 and 1xx statuses carry no body, so nothing more is read for them.
  bool noBody = head || a.status == 204 || a.status == 304 || a.status < 200;
  if (!noBody) {
    if (a.hasHeader("Content-Length")) {
      size_t len = std::stoul(a.header("Content-Length"));
      while (buf_.size() < len) {
        if (!readMore(sock_, buf_, until)) break;
      }
      // On time-out or end of stream the body is whatever arrived, shorter than Content-Length;
      // any bytes beyond it stay in buf_ for the next answer.
      a.body = buf_.substr(0, std::min(len, buf_.size()));
      buf_.erase(0, a.body.size());
    } else {
      // Without Content-Length, the body is everything read until end of stream, an error or the
      // deadline.
      while (readMore(sock_, buf_, until)) {
      }
      a.body = std::move(buf_);
      buf_.clear();
    }
  }
  // closed is true only for a Connection header equal to "close", ignoring case.
  a.closed = lowerEquals(a.header("Connection"), "close");
  return a;
}

HttpAnswer HttpConnection::request(const std::string& method, const std::string& target,
                                   const std::vector<std::pair<std::string, std::string>>& headers,
                                   const std::string& body) {
  std::string msg = method + " " + target + " HTTP/1.1\r\nHost: " + host_ + "\r\n";
  for (const auto& [k, v] : headers) msg += k + ": " + v + "\r\n";
  // POST and PUT always get a length, so an empty body is sent as "Content-Length: 0".
  if (!body.empty() || method == "POST" || method == "PUT") msg += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  msg += "\r\n";
  msg += body;
  if (!sendRaw(msg)) return {};
  // A HEAD request tells readAnswer not to wait for a body that will not come.
  return readAnswer(method == "HEAD");
}

bool HttpConnection::waitClosed(std::chrono::milliseconds timeout) {
  auto until = Clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
    // False when the deadline passes with the connection still open.
    if (left.count() <= 0 || !sock_.waitReadable(left)) return false;
    char tmp[4096];
    // End of stream or an error counts as closed; data that still arrives is read, thrown away,
    // and the wait goes on.
    if (sock_.receive(tmp, sizeof tmp) <= 0) return true;
  }
}

HttpAnswer httpRequest(const std::string& address, const std::string& method, const std::string& target,
                       const std::vector<std::pair<std::string, std::string>>& headers, const std::string& body) {
  HttpConnection c(address);
  return c.request(method, target, headers, body);
}

HttpAnswer httpAuthed(const std::string& address, const std::string& method, const std::string& target,
                      const std::string& body, std::vector<std::pair<std::string, std::string>> headers) {
  // Adds the bootstrap header carrying the test token, after any headers the caller passed.
  headers.emplace_back("X-Tovana-Bootstrap", kTestToken);
  return httpRequest(address, method, target, headers, body);
}

}  // namespace tovana::testing
