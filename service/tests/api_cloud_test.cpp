// The manifest check against a real HTTPS server on 127.0.0.1 whose certificate comes from a
// throwaway authority made here; the client under test trusts that authority only because the
// test builds it so.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "api/cloud_check.h"
#include "support/test_support.h"

using namespace tovana;
using namespace tovana::api;
using tovana::testing::TempDir;

namespace {

struct Certs {
  TempDir dir;
  std::string ca, cert, key;
};

// One authority and one server certificate (127.0.0.1 and localhost) for the whole program.
const Certs& certs() {
  static Certs* c = [] {
    auto* out = new Certs;
    const std::string d = out->dir.path();
    tovana::testing::writeAll(out->dir.file("ext.cnf"),
                              "subjectAltName=IP:127.0.0.1,DNS:localhost\nbasicConstraints=CA:FALSE\n"
                              "extendedKeyUsage=serverAuth\n");
    const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes ";
    const std::string cmd =
        "cd '" + d + "' && openssl req -x509 -new" + ec +
        "-keyout ca.key -out ca.pem -days 2 -subj /CN=throwaway-test-ca "
        "-addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign 2>/dev/null && "
        "openssl req -new" + ec + "-keyout srv.key -out srv.csr -subj /CN=127.0.0.1 2>/dev/null && "
        "openssl x509 -req -in srv.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out srv.pem -days 2 "
        "-extfile ext.cnf 2>/dev/null";
    if (tovana::testing::runCommand(cmd) != 0) throw std::runtime_error("openssl could not make test certificates");
    out->ca = out->dir.file("ca.pem");
    out->cert = out->dir.file("srv.pem");
    out->key = out->dir.file("srv.key");
    return out;
  }();
  return *c;
}

struct SeenRequest {
  std::string method, target;
  std::vector<std::pair<std::string, std::string>> headers;
};

struct Reply {
  std::string bytes;        // written as given
  bool stallAfter = false;  // then keep the connection open, silent, until the server stops
};

Reply answer(int status, const std::string& body, const std::string& extraHeaders = "") {
  return {fmt::format("HTTP/1.1 {} X\r\nContent-Type: application/json\r\nContent-Length: {}\r\n{}\r\n{}", status,
                      body.size(), extraHeaders, body)};
}

Reply redirect(int status, const std::string& location) {
  return answer(status, "", "Location: " + location + "\r\n");
}

// A small HTTPS/1.1 server: one thread per connection, requests recorded in arrival order.
class TlsServer {
 public:
  using Handler = std::function<Reply(const SeenRequest&, int index)>;

  TlsServer() {
    ctx_ = SSL_CTX_new(TLS_server_method());
    if (SSL_CTX_use_certificate_chain_file(ctx_, certs().cert.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx_, certs().key.c_str(), SSL_FILETYPE_PEM) != 1) {
      throw std::runtime_error("test server certificate not loaded");
    }
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd_, 16) != 0) {
      throw std::runtime_error("test server cannot listen");
    }
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    acceptor_ = std::thread([this] { acceptLoop(); });
  }

  ~TlsServer() {
    {
      std::lock_guard<std::mutex> l(mu_);
      stopping_ = true;
      for (int c : conns_) shutdown(c, SHUT_RDWR);
    }
    cv_.notify_all();
    shutdown(fd_, SHUT_RDWR);
    acceptor_.join();
    for (auto& t : workers_) t.join();
    close(fd_);
    SSL_CTX_free(ctx_);
  }

  int port() const { return port_; }
  std::string base() const { return fmt::format("https://127.0.0.1:{}", port_); }

  void handle(Handler h) {
    std::lock_guard<std::mutex> l(mu_);
    handler_ = std::move(h);
    seen_.clear();
  }
  std::vector<SeenRequest> seen() {
    std::lock_guard<std::mutex> l(mu_);
    return seen_;
  }

 private:
  void acceptLoop() {
    for (;;) {
      int c = accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      std::lock_guard<std::mutex> l(mu_);
      if (stopping_) {
        close(c);
        return;
      }
      conns_.push_back(c);
      workers_.emplace_back([this, c] { serve(c); });
    }
  }

  void serve(int c) {
    timeval tv{10, 0};  // never hang a test on a client that went away
    setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    SSL* ssl = SSL_new(ctx_);
    SSL_set_fd(ssl, c);
    if (SSL_accept(ssl) == 1) {
      std::string buf;
      char chunk[4096];
      for (;;) {
        size_t end;
        while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
          int n = SSL_read(ssl, chunk, sizeof chunk);
          if (n <= 0) goto done;
          buf.append(chunk, static_cast<size_t>(n));
        }
        SeenRequest req = parse(buf.substr(0, end));
        buf.erase(0, end + 4);
        Reply reply;
        {
          std::lock_guard<std::mutex> l(mu_);
          seen_.push_back(req);
          reply = handler_ ? handler_(req, static_cast<int>(seen_.size()) - 1) : answer(500, "");
        }
        if (!reply.bytes.empty() && SSL_write(ssl, reply.bytes.data(), static_cast<int>(reply.bytes.size())) <= 0) break;
        if (reply.bytes.find("Connection: close\r\n") != std::string::npos) break;
        if (reply.stallAfter) {
          std::unique_lock<std::mutex> l(mu_);
          cv_.wait(l, [this] { return stopping_; });
          break;
        }
      }
    }
  done:
    SSL_free(ssl);
    std::lock_guard<std::mutex> l(mu_);
    std::erase(conns_, c);
    close(c);
  }

  static SeenRequest parse(const std::string& head) {
    SeenRequest r;
    size_t lineEnd = head.find("\r\n");
    std::string first = head.substr(0, lineEnd);
    size_t sp1 = first.find(' '), sp2 = first.rfind(' ');
    r.method = first.substr(0, sp1);
    r.target = first.substr(sp1 + 1, sp2 - sp1 - 1);
    size_t pos = lineEnd == std::string::npos ? head.size() : lineEnd + 2;
    while (pos < head.size()) {
      size_t e = head.find("\r\n", pos);
      if (e == std::string::npos) e = head.size();
      std::string line = head.substr(pos, e - pos);
      size_t colon = line.find(':');
      std::string value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      r.headers.emplace_back(line.substr(0, colon), value);
      pos = e + 2;
    }
    return r;
  }

  SSL_CTX* ctx_ = nullptr;
  int fd_ = -1;
  int port_ = 0;
  std::thread acceptor_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  std::vector<int> conns_;
  std::vector<std::thread> workers_;
  Handler handler_;
  std::vector<SeenRequest> seen_;
};

CloudClient trustingClient() { return CloudClient(CloudClientOptions{{}, certs().ca}); }

const std::string kGood =
    R"({"schema_version":1,"product":"tovana-cloud","launch_path":"/app/./login/",)"
    R"("connection_mode":"external-browser","desktop_data_sync":"none"})";

// A good manifest grown to exactly `size` bytes by an ignored member.
std::string goodOfSize(size_t size) {
  std::string head = R"({"padding":")";
  std::string tail = std::string(R"(",)") + kGood.substr(1);
  return head + std::string(size - head.size() - tail.size(), 'x') + tail;
}

}  // namespace

TEST(CloudCheck, ManifestTable) {
  TlsServer server;
  CloudClient client = trustingClient();
  struct Case {
    const char* name;
    Reply reply;
    std::string message;  // empty: the check succeeds
  };
  const std::string bad = std::string(kCloudMsgInvalidManifest);
  const std::string unsupported = std::string(kCloudMsgUnsupported);
  const std::string launch = std::string(kCloudMsgInvalidLaunch);
  const std::vector<Case> cases = {
      {"good, unknown members of any shape ignored",
       answer(200, R"({"extra":{"product":"x","n":[1,{"a":null}]},"schema_version":1,"product":"tovana-cloud",)"
                   R"("launch_path":" /app/./login/ ","connection_mode":"external-browser",)"
                   R"("desktop_data_sync":"none","more":1.5})"),
       ""},
      {"exactly 16,384 bytes", answer(200, goodOfSize(16384)), ""},
      {"16,385 bytes", answer(200, goodOfSize(16385)), bad},
      {"16,385 bytes without a length", {"HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + goodOfSize(16385)}, bad},
      {"404", answer(404, kGood), "Tovana Cloud returned status 404."},
      {"304 is not followed", redirect(304, "/elsewhere"), "Tovana Cloud returned status 304."},
      {"redirect without a location", answer(302, ""), "Tovana Cloud returned status 302."},
      {"product in another letter case", answer(200, R"({"schema_version":1,"product":"Tovana-Cloud","launch_path":"/a",)"
                                                     R"("connection_mode":"external-browser","desktop_data_sync":"none"})"),
       unsupported},
      {"data sync other than none", answer(200, R"({"schema_version":1,"product":"tovana-cloud","launch_path":"/a",)"
                                                R"("connection_mode":"external-browser","desktop_data_sync":"full"})"),
       unsupported},
      {"schema version 2", answer(200, R"({"schema_version":2,"product":"tovana-cloud","launch_path":"/a",)"
                                       R"("connection_mode":"external-browser","desktop_data_sync":"none"})"),
       unsupported},
      {"bare null", answer(200, "null"), unsupported},
      {"null members stay empty", answer(200, R"({"schema_version":1,"product":null})"), unsupported},
      {"schema version as text", answer(200, R"({"schema_version":"1","product":"tovana-cloud"})"), bad},
      {"schema version with a fraction", answer(200, R"({"schema_version":1.0})"), bad},
      {"product as a number", answer(200, R"({"product":7})"), bad},
      {"launch path as an object", answer(200, R"({"launch_path":{}})"), bad},
      {"an array", answer(200, "[1]"), bad},
      {"malformed", answer(200, R"({"schema_version":1,)"), bad},
      {"text after the value", answer(200, kGood + " {}"), bad},
      {"empty body", answer(200, ""), bad},
      {"body cut short", {"HTTP/1.1 200 OK\r\nContent-Length: 500\r\nConnection: close\r\n\r\n" + kGood}, bad},
      {"no launch path", answer(200, R"({"schema_version":1,"product":"tovana-cloud",)"
                                     R"("connection_mode":"external-browser","desktop_data_sync":"none"})"),
       launch},
      {"launch path on another host", answer(200, R"({"schema_version":1,"product":"tovana-cloud","launch_path":"//h/x",)"
                                                  R"("connection_mode":"external-browser","desktop_data_sync":"none"})"),
       launch},
      {"launch path with a query", answer(200, R"({"schema_version":1,"product":"tovana-cloud","launch_path":"/a?b=1",)"
                                               R"("connection_mode":"external-browser","desktop_data_sync":"none"})"),
       launch},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server.handle([&](const SeenRequest&, int) { return c.reply; });
    CloudCheckResult r = checkCloud(Context::background(), client, " HTTPS://127.0.0.1:" +
                                                                        std::to_string(server.port()) + "/x/?q=1#f ");
    EXPECT_EQ(server.seen().size(), 1u);
    if (c.message.empty()) {
      ASSERT_TRUE(r.ok) << r.message;
      EXPECT_EQ(r.message, "Tovana Cloud is available. No local data was transferred.");
      EXPECT_EQ(r.cloudURL, server.base());
      ASSERT_TRUE(r.manifest.has_value());
      EXPECT_EQ(r.manifest->launchPath, "/app/login");
    } else {
      EXPECT_FALSE(r.ok);
      EXPECT_EQ(r.message, c.message);
      EXPECT_TRUE(r.cloudURL.empty());
      EXPECT_FALSE(r.manifest.has_value());
    }
  }
}

TEST(CloudCheck, SendsOneBareGet) {
  TlsServer server;
  server.handle([](const SeenRequest&, int) { return answer(200, kGood); });
  CloudCheckResult r = checkCloud(Context::background(), trustingClient(), server.base() + "/workspace");
  ASSERT_TRUE(r.ok) << r.message;
  auto seen = server.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].target, "/.well-known/tovana.json");
  using Headers = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(seen[0].headers, (Headers{{"Host", "127.0.0.1:" + std::to_string(server.port())},
                                      {"Accept", "application/json"}}));
}

TEST(CloudCheck, AddressesRefusedBeforeAnyRequest) {
  TlsServer server;
  server.handle([](const SeenRequest&, int) { return answer(200, kGood); });
  const std::string hostPort = "127.0.0.1:" + std::to_string(server.port());
  for (const std::string& address : {"http://" + hostPort, "https://user@" + hostPort, hostPort, std::string("https:///x")}) {
    SCOPED_TRACE(address);
    CloudCheckResult r = checkCloud(Context::background(), trustingClient(), address);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.message, "cloud URL must be a valid HTTPS address");
  }
  EXPECT_TRUE(server.seen().empty());
}

TEST(CloudCheck, RedirectsOnlyTwiceAndOnlyToTheSameHttpsHost) {
  TlsServer server;
  const std::string port = std::to_string(server.port());
  struct Case {
    const char* name;
    int redirects;             // same-host redirects before the manifest
    std::string firstTarget;   // overrides the first redirect's location when set
    bool ok;
    size_t requests;
  };
  const std::vector<Case> cases = {
      {"two relative redirects", 2, "", true, 3},
      {"absolute redirect to the same host", 1, "https://127.0.0.1:" + port + "/m", true, 2},
      {"third redirect", 3, "", false, 3},
      {"another host name for the same server", 1, "https://localhost:" + port + "/m", false, 1},
      {"same host without its port", 1, "https://127.0.0.1/m", false, 1},
      {"plain http", 1, "http://127.0.0.1:" + port + "/m", false, 1},
      {"user information", 1, "https://u:p@127.0.0.1:" + port + "/m", false, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server.handle([&](const SeenRequest&, int index) {
      if (index >= c.redirects) return answer(200, kGood);
      if (index == 0 && !c.firstTarget.empty()) return redirect(301, c.firstTarget);
      return redirect(index % 2 == 0 ? 302 : 307, "/hop" + std::to_string(index));
    });
    CloudCheckResult r = checkCloud(Context::background(), trustingClient(), server.base());
    EXPECT_EQ(r.ok, c.ok) << r.message;
    if (!c.ok) {
      EXPECT_EQ(r.message, "Tovana Cloud did not respond within five seconds.");
    }
    auto seen = server.seen();
    EXPECT_EQ(seen.size(), c.requests);
    for (const auto& s : seen) EXPECT_EQ(s.headers.size(), 2u);
  }
}

TEST(CloudCheck, UntrustedCertificateIsNoAnswer) {
  TlsServer server;
  server.handle([](const SeenRequest&, int) { return answer(200, kGood); });
  CloudCheckResult r = checkCloud(Context::background(), CloudClient(), server.base());
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.message, "Tovana Cloud did not respond within five seconds.");
  EXPECT_TRUE(server.seen().empty());
}

// Both stalls run at once so that the five-second budget is waited for only once.
TEST(CloudCheck, StallingServersAnswerWithinTheBudget) {
  TlsServer silent, slowBody;
  silent.handle([](const SeenRequest&, int) { return Reply{"", true}; });
  slowBody.handle([](const SeenRequest&, int) {
    return Reply{"HTTP/1.1 200 OK\r\nContent-Length: 400\r\n\r\n{\"schema_version\":1,", true};
  });
  auto timed = [](const std::string& base) {
    auto start = std::chrono::steady_clock::now();
    CloudCheckResult r = checkCloud(Context::background(), CloudClient(CloudClientOptions{{}, certs().ca}), base);
    return std::make_pair(r, std::chrono::steady_clock::now() - start);
  };
  auto a = std::async(std::launch::async, timed, silent.base());
  auto b = std::async(std::launch::async, timed, slowBody.base());
  auto [silentResult, silentTime] = a.get();
  auto [slowResult, slowTime] = b.get();
  EXPECT_EQ(silentResult.message, "Tovana Cloud did not respond within five seconds.");
  // The status line arrived in time, so the failure is the manifest's, not the server's silence.
  EXPECT_EQ(slowResult.message, "Tovana Cloud returned an invalid instance manifest.");
  for (auto t : {silentTime, slowTime}) {
    EXPECT_GE(t, std::chrono::milliseconds(4500));
    EXPECT_LT(t, std::chrono::seconds(9));
  }
}
