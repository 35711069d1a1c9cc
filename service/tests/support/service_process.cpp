#include "support/service_process.h"

#include <netdb.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <thread>

namespace tovana::testing {

namespace {

using Clock = std::chrono::steady_clock;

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
  if (const char* path = std::getenv("PATH")) vars.push_back(std::string("PATH=") + path);
  // A sanitizer build's program reports where the test run collects the reports.
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
    if (const char* v = std::getenv(name); v != nullptr && env.count(name) == 0) vars.push_back(std::string(name) + "=" + v);
  }
  for (const auto& [k, v] : env) {
    if (v) vars.push_back(k + "=" + *v);
  }
  std::vector<char*> envp;
  for (auto& s : vars) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::string out = dir_.file("stdout");
  std::string err = dir_.file("stderr");
  // A benchmark may run another build's program, to compare the two on the same machine.
  const char* other = std::getenv("TOVANA_BENCH_SERVICE_BINARY");
  std::string bin = other != nullptr && *other != '\0' ? other : TOVANA_SERVICE_BINARY;

  pid_ = fork();
  if (pid_ == 0) {
    int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (o < 0 || e < 0) _exit(127);
    dup2(o, 1);
    dup2(e, 2);
    char* argv[] = {bin.data(), nullptr};
    execve(bin.c_str(), argv, envp.data());
    _exit(127);
  }
}

ServiceProcess::~ServiceProcess() {
  if (pid_ > 0 && !status_) {
    kill(pid_, SIGKILL);
    int st = 0;
    waitpid(pid_, &st, 0);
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
    if (waitExit(std::chrono::milliseconds(0))) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return std::nullopt;
}

std::optional<int> ServiceProcess::waitExit(std::chrono::milliseconds timeout) {
  if (status_) return status_;
  auto until = Clock::now() + timeout;
  for (;;) {
    int st = 0;
    pid_t r = waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
      return status_;
    }
    if (Clock::now() >= until) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

void ServiceProcess::signal(int sig) {
  if (pid_ > 0 && !status_) kill(pid_, sig);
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

HttpConnection::HttpConnection(const std::string& address) {
  std::string host;
  std::string port;
  if (!address.empty() && address.front() == '[') {
    auto close = address.find(']');
    host = address.substr(1, close - 1);
    port = address.substr(close + 2);
  } else {
    auto colon = address.rfind(':');
    host = address.substr(0, colon);
    port = address.substr(colon + 1);
  }
  host_ = address;
  addrinfo hints{};
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (getaddrinfo(host.c_str(), port.c_str(), &hints, &res) != 0) return;
  fd_ = socket(res->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ >= 0 && connect(fd_, res->ai_addr, res->ai_addrlen) != 0) {
    close(fd_);
    fd_ = -1;
  }
  freeaddrinfo(res);
}

HttpConnection::~HttpConnection() {
  if (fd_ >= 0) close(fd_);
}

bool HttpConnection::sendRaw(const std::string& bytes) {
  size_t off = 0;
  while (off < bytes.size()) {
    ssize_t n = send(fd_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    if (n <= 0) {
      if (n < 0 && errno == EINTR) continue;
      return false;
    }
    off += static_cast<size_t>(n);
  }
  return true;
}

namespace {
// Reads more bytes into buf; false on time-out, error or end of stream.
bool readMore(int fd, std::string& buf, Clock::time_point until) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
  if (left <= 0) return false;
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, static_cast<int>(left)) <= 0) return false;
  char tmp[65536];
  ssize_t n = recv(fd, tmp, sizeof tmp, 0);
  if (n <= 0) return false;
  buf.append(tmp, static_cast<size_t>(n));
  return true;
}
}  // namespace

HttpAnswer HttpConnection::readAnswer(bool head, std::chrono::milliseconds timeout) {
  HttpAnswer a;
  if (fd_ < 0) return a;
  auto until = Clock::now() + timeout;
  for (;;) {
    size_t end;
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos) {
      if (!readMore(fd_, buf_, until)) return a;
    }
    std::string head_text = buf_.substr(0, end);
    buf_.erase(0, end + 4);
    size_t lineEnd = head_text.find("\r\n");
    std::string statusLine = head_text.substr(0, lineEnd);
    a = HttpAnswer();
    a.status = std::atoi(statusLine.substr(statusLine.find(' ') + 1).c_str());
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
    if (a.status != 100) break;
  }
  bool noBody = head || a.status == 204 || a.status == 304 || a.status < 200;
  if (!noBody) {
    if (a.hasHeader("Content-Length")) {
      size_t len = std::stoul(a.header("Content-Length"));
      while (buf_.size() < len) {
        if (!readMore(fd_, buf_, until)) break;
      }
      a.body = buf_.substr(0, std::min(len, buf_.size()));
      buf_.erase(0, a.body.size());
    } else {
      while (readMore(fd_, buf_, until)) {
      }
      a.body = std::move(buf_);
      buf_.clear();
    }
  }
  a.closed = lowerEquals(a.header("Connection"), "close");
  return a;
}

HttpAnswer HttpConnection::request(const std::string& method, const std::string& target,
                                   const std::vector<std::pair<std::string, std::string>>& headers,
                                   const std::string& body) {
  std::string msg = method + " " + target + " HTTP/1.1\r\nHost: " + host_ + "\r\n";
  for (const auto& [k, v] : headers) msg += k + ": " + v + "\r\n";
  if (!body.empty() || method == "POST" || method == "PUT") msg += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  msg += "\r\n";
  msg += body;
  if (!sendRaw(msg)) return {};
  return readAnswer(method == "HEAD");
}

bool HttpConnection::waitClosed(std::chrono::milliseconds timeout) {
  auto until = Clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left)) <= 0) return false;
    char tmp[4096];
    ssize_t n = recv(fd_, tmp, sizeof tmp, 0);
    if (n <= 0) return true;
  }
}

HttpAnswer httpRequest(const std::string& address, const std::string& method, const std::string& target,
                       const std::vector<std::pair<std::string, std::string>>& headers, const std::string& body) {
  HttpConnection c(address);
  return c.request(method, target, headers, body);
}

HttpAnswer httpAuthed(const std::string& address, const std::string& method, const std::string& target,
                      const std::string& body, std::vector<std::pair<std::string, std::string>> headers) {
  headers.emplace_back("X-Tovana-Bootstrap", kTestToken);
  return httpRequest(address, method, target, headers, body);
}

}  // namespace tovana::testing
