// Test helpers for the real local service: starting the built program with a chosen environment,
// reading its readiness line and log, asking it to stop or killing it, and a small HTTP/1.1 client
// over plain sockets (127.0.0.1 and ::1 only) that can also send bytes exactly as written. The
// process half has a POSIX form (posix/) and a Windows one (windows/).
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/loopback_socket.h"
#include "support/test_support.h"

namespace tovana::testing {

// A token long enough for the service; tests send it in "X-Tovana-Bootstrap".
inline const std::string kTestToken = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

class ServiceProcess {
 public:
  // The environment holds only these variables (and PATH, and on Windows SystemRoot, without which
  // Winsock does not start); a variable mapped to nullopt is left unset.
  using Env = std::map<std::string, std::optional<std::string>>;
  // The usual environment: the test token, a data directory inside `dir`, the loopback address
  // and a telemetry endpoint on 127.0.0.1 that nothing listens on.
  static Env defaultEnv(const TempDir& dir);

  explicit ServiceProcess(Env env);
  ~ServiceProcess();  // kills the program if it still runs
  ServiceProcess(const ServiceProcess&) = delete;
  ServiceProcess& operator=(const ServiceProcess&) = delete;

  // Waits for the readiness line; the address ("127.0.0.1:port"), or nullopt when the program
  // exited first or the time ran out.
  std::optional<std::string> waitReady(std::chrono::milliseconds timeout = kEventWait);
  // The exit status, or nullopt when the program still runs after the timeout (-1 for a signal,
  // or a kill).
  std::optional<int> waitExit(std::chrono::milliseconds timeout = kEventWait);
  // What a user's Ctrl+C is: SIGINT, or the Windows console's Ctrl+C event.
  void interrupt();
  // What the system's orderly stop is: SIGTERM, or the console's Ctrl+Break event (Ctrl+C where
  // the system delivers no Ctrl+Break to another process, as under Wine).
  void terminate();
  // Ends the program at once: SIGKILL, or TerminateProcess.
  void kill();
  // The program's peak resident memory (working set) so far in MiB; -1 when unknown.
  long peakMemoryMiB() const;
  std::string stdoutText() const;
  std::string stderrText() const;
  const std::string& address() const { return address_; }
  long pid() const { return pid_; }

 private:
  // The platform's half: start, wait for the end without blocking past `timeout`, stop.
  enum class Stop { interrupt, terminate, kill };
  // `bin` empty: the program of this build.
  void start(const std::vector<std::string>& vars, const std::string& bin);
  std::optional<int> reap(std::chrono::milliseconds timeout);
  void send(Stop how);

  TempDir dir_;
  long pid_ = -1;
  intptr_t handle_ = -1;  // the Windows process handle
  bool killed_ = false;
  std::optional<int> status_;
  std::string address_;
};

struct HttpAnswer {
  int status = 0;  // 0 when no answer came
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool closed = false;  // the server closed the connection after this answer

  // First value of a header (names without regard to ASCII case); empty when absent.
  std::string header(const std::string& name) const;
  bool hasHeader(const std::string& name) const;
};

// One kept-alive connection to the service.
class HttpConnection {
 public:
  explicit HttpConnection(const std::string& address);
  ~HttpConnection();
  HttpConnection(const HttpConnection&) = delete;
  HttpConnection& operator=(const HttpConnection&) = delete;

  bool connected() const { return sock_.valid(); }
  // Sends bytes as given; false when the connection failed.
  bool sendRaw(const std::string& bytes);
  // Reads one answer (no body for HEAD); status 0 on time-out or a closed connection.
  HttpAnswer readAnswer(bool head = false, std::chrono::milliseconds timeout = kEventWait);
  // A request with Host and Content-Length headers added.
  HttpAnswer request(const std::string& method, const std::string& target,
                     const std::vector<std::pair<std::string, std::string>>& headers = {}, const std::string& body = {});
  // True when the server closed the connection (reads end) within the timeout.
  bool waitClosed(std::chrono::milliseconds timeout);

 private:
  LoopbackSocket sock_;
  std::string host_;
  std::string buf_;
};

// One request on a fresh connection.
HttpAnswer httpRequest(const std::string& address, const std::string& method, const std::string& target,
                       const std::vector<std::pair<std::string, std::string>>& headers = {},
                       const std::string& body = {});
// The same with the test token sent.
HttpAnswer httpAuthed(const std::string& address, const std::string& method, const std::string& target,
                      const std::string& body = {}, std::vector<std::pair<std::string, std::string>> headers = {});

}  // namespace tovana::testing
