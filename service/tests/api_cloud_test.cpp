// The manifest check against a real HTTPS server on 127.0.0.1 whose certificate comes from a
// throwaway authority made here; the client under test trusts that authority only because the
// test builds it so.
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "api/cloud_check.h"
#include "api/http_server.h"
#include "api/service.h"
#include "storage/setup.h"
#include "storage/sql.h"
#include "storage/vault.h"
#include "support/loopback_socket.h"
#include "support/test_support.h"

using namespace tovana;
using namespace tovana::api;
using tovana::testing::TempDir;

namespace {

// Holds the temporary folder for the life of the program, so the files named by the three paths
// stay on disk.
struct Certs {
  TempDir dir;
  std::string ca, cert, key;
};

// One authority and one server certificate (127.0.0.1 and localhost) for the whole program.
const Certs& certs() {
  // Built on the first call and never freed. If building throws, the static is left uninitialised,
  // and the next call tries again.
  static Certs* c = [] {
    auto* out = new Certs;
    std::string d = out->dir.path();
#ifdef _WIN32
    // A Windows program cannot start the Linux openssl command: the Windows run makes the
    // certificates beforehand and names their folder.
    if (const char* made = std::getenv("TOVANA_TEST_CERTS")) d = made;
#else
    // The folder is passed in single quotes so that a path with spaces reaches the script as one
    // argument.
    const std::string cmd = "sh " TOVANA_SOURCE_DIR "/service/tests/fixtures/make_test_certs.sh '" + d + "'";
    if (tovana::testing::runCommand(cmd) != 0) throw std::runtime_error("openssl could not make test certificates");
#endif
    // The files are only named here; a missing file shows up later, when TlsServer loads the
    // certificate and key.
    out->ca = d + "/ca.pem";
    out->cert = d + "/srv.pem";
    out->key = d + "/srv.key";
    return out;
  }();
  return *c;
}

// The head of one request: method, target, and header lines in the order and letter case they
// arrived. Bodies are never read.
struct SeenRequest {
  std::string method, target;
  std::vector<std::pair<std::string, std::string>> headers;
};

struct Reply {
  std::string bytes;        // written as given
  bool stallAfter = false;  // then keep the connection open, silent, until the server stops
};

// The whole response text. The reason phrase is fixed, and Content-Length is body.size(), so the
// client reads exactly the body. Each line in extraHeaders must end in CRLF. Example: answer(404,
// "") gives "HTTP/1.1 404 X", the two headers, an empty line and no body.
Reply answer(int status, const std::string& body, const std::string& extraHeaders = "") {
  return {fmt::format("HTTP/1.1 {} X\r\nContent-Type: application/json\r\nContent-Length: {}\r\n{}\r\n{}", status,
                      body.size(), extraHeaders, body)};
}

// An empty-bodied answer with a Location header; the status picks the kind of redirect.
Reply redirect(int status, const std::string& location) {
  return answer(status, "", "Location: " + location + "\r\n");
}

// A small HTTPS/1.1 server: one thread per connection, requests recorded in arrival order.
class TlsServer {
 public:
  using Handler = std::function<Reply(const SeenRequest&, int index)>;

  // Certificates load first, then the listener. The accept thread starts last, so it only ever
  // sees a ready listener and a known port.
  TlsServer() {
#ifndef _WIN32
    // Ignoring SIGPIPE applies to the whole process, not only to this server.
    signal(SIGPIPE, SIG_IGN);  // a client that hangs up early must not end the test program
#endif
    ctx_ = SSL_CTX_new(TLS_server_method());
    if (SSL_CTX_use_certificate_chain_file(ctx_, certs().cert.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx_, certs().key.c_str(), SSL_FILETYPE_PEM) != 1) {
      throw std::runtime_error("test server certificate not loaded");
    }
    // The port is read back from the listener, and tests address the server only through port()
    // and base().
    listener_ = tovana::testing::LoopbackSocket::listen();
    if (!listener_.valid()) throw std::runtime_error("test server cannot listen");
    port_ = listener_.port();
    acceptor_ = std::thread([this] { acceptLoop(); });
  }

  // stopping_ is set under the lock, so the accept loop and stalled workers both see it. Open
  // connections are shut down so that blocked reads return. The accept thread is joined before the
  // workers, so workers_ cannot grow while it is being walked.
  ~TlsServer() {
    {
      std::lock_guard<std::mutex> l(mu_);
      stopping_ = true;
      for (const auto* c : conns_) c->shutdownBoth();
    }
    cv_.notify_all();
    acceptor_.join();
    for (auto& t : workers_) t.join();
    SSL_CTX_free(ctx_);
  }

  int port() const { return port_; }
  std::string base() const { return fmt::format("https://127.0.0.1:{}", port_); }

  // Replaces the handler and forgets earlier requests, so the index passed to the handler starts
  // again at 0.
  void handle(Handler h) {
    std::lock_guard<std::mutex> l(mu_);
    handler_ = std::move(h);
    seen_.clear();
  }
  // Returns a copy taken under the lock, because workers may still be appending.
  std::vector<SeenRequest> seen() {
    std::lock_guard<std::mutex> l(mu_);
    return seen_;
  }

 private:
  void acceptLoop() {
    for (;;) {
      // Short waits, so that the end of the server is seen soon.
      if (!listener_.waitReadable(std::chrono::milliseconds(20))) {
        std::lock_guard<std::mutex> l(mu_);
        if (stopping_) return;
        continue;
      }
      // The worker's lambda holds a shared_ptr to the socket, keeping it alive for as long as
      // serve runs. conns_ keeps only a raw pointer, which serve removes before it returns.
      auto c = std::make_shared<tovana::testing::LoopbackSocket>(listener_.accept());
      if (!c->valid()) continue;
      std::lock_guard<std::mutex> l(mu_);
      // Checked again after accept, so no worker starts once the destructor has begun; the
      // accepted socket is simply dropped.
      if (stopping_) return;
      conns_.push_back(c.get());
      workers_.emplace_back([this, c] { serve(*c); });
    }
  }

  // Handles one connection: a TLS handshake, then heads read one after another on the same
  // connection. Bytes after a head's blank line stay in buf and are treated as the start of the
  // next head.
  void serve(const tovana::testing::LoopbackSocket& c) {
    c.setReceiveTimeout(std::chrono::seconds(10));  // never hang a test on a client that went away
    SSL* ssl = SSL_new(ctx_);
    SSL_set_fd(ssl, static_cast<int>(c.native()));
    // A failed handshake, for example from a client that does not trust the certificate, skips
    // straight to cleanup with nothing recorded.
    if (SSL_accept(ssl) == 1) {
      std::string buf;
      char chunk[4096];
      for (;;) {
        size_t end;
        // Reads until a full head is buffered. A read of 0 or less (closed, timed out, or shut
        // down by the destructor) ends the connection.
        while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
          int n = SSL_read(ssl, chunk, sizeof chunk);
          if (n <= 0) goto done;
          buf.append(chunk, static_cast<size_t>(n));
        }
        SeenRequest req = parse(buf.substr(0, end));
        // Removes the head together with its four-byte CRLFCRLF ending.
        buf.erase(0, end + 4);
        Reply reply;
        {
          std::lock_guard<std::mutex> l(mu_);
          seen_.push_back(req);
          // The index counts requests since the last handle() across all connections. The handler
          // runs while mu_ is held, so it must not call seen() or handle().
          reply = handler_ ? handler_(req, static_cast<int>(seen_.size()) - 1) : answer(500, "");
        }
        // A reply with empty bytes writes nothing, which lets a handler stall without ever
        // answering.
        if (!reply.bytes.empty() && SSL_write(ssl, reply.bytes.data(), static_cast<int>(reply.bytes.size())) <= 0) break;
        // A reply carrying Connection: close ends the connection after it is written, so a client
        // reading to the end of the stream sees the body end.
        if (reply.bytes.find("Connection: close\r\n") != std::string::npos) break;
        // Waits for the destructor. shutdownBoth does not wake this wait, which is why the
        // destructor also calls notify_all.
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
    // Removed under the lock, so the destructor never shuts down the socket of a worker that has
    // already finished.
    std::erase(conns_, &c);
  }

  // The request line is split at its first and last space: "GET /x HTTP/1.1" has spaces at 3 and
  // 6, which gives method "GET" and target "/x". In each header, the name runs up to the first
  // colon and the value follows it with leading spaces stripped. A line with no colon becomes both
  // the name and the value.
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
  tovana::testing::LoopbackSocket listener_;
  int port_ = 0;
  std::thread acceptor_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  std::vector<const tovana::testing::LoopbackSocket*> conns_;
  std::vector<std::thread> workers_;
  Handler handler_;
  std::vector<SeenRequest> seen_;
};

// A client that trusts the certificates of the authority built by certs().
CloudClient trustingClient() { return CloudClient(CloudClientOptions{{}, certs().ca}); }

// Its launch path "/app/./login/" is expected back as "/app/login" once the check has accepted it.
const std::string kGood =
    R"({"schema_version":1,"product":"tovana-cloud","launch_path":"/app/./login/",)"
    R"("connection_mode":"external-browser","desktop_data_sync":"none"})";

// A good manifest grown to exactly `size` bytes by an ignored member.
std::string goodOfSize(size_t size) {
  // The filler length is size minus the head and the tail, so the result is exactly size bytes.
  // For 16384 the filler is 16384 − 12 − tail.size() characters of 'x'.
  std::string head = R"({"padding":")";
  std::string tail = std::string(R"(",)") + kGood.substr(1);
  return head + std::string(size - head.size() - tail.size(), 'x') + tail;
}

}  // namespace

// Each case gets its own reply from one server. The address has surrounding spaces, an upper-case
// scheme, a path, a query and a fragment, and a passing case must still report just the server's
// base.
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
  // The cases cover the body-size boundary at 16,384 bytes, status handling, exact product and
  // version matching, type errors, and launch-path rules.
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
      {"text after a NUL byte", answer(200, kGood + std::string(1, '\0') + "{}"), bad},
      {"nested deeper than a request body may go",
       answer(200, R"({"extra":)" + std::string(64, '[') + std::string(64, ']') + "," + kGood.substr(1)), bad},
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
    // c is captured by reference. That holds because checkCloud returns before the next case
    // replaces the handler.
    server.handle([&](const SeenRequest&, int) { return c.reply; });
    CloudCheckResult r = checkCloud(Context::background(), client, " HTTPS://127.0.0.1:" +
                                                                        std::to_string(server.port()) + "/x/?q=1#f ");
    // Exactly one request per case, so neither a 304 nor a 302 without a Location is followed.
    EXPECT_EQ(server.seen().size(), 1u);
    if (c.message.empty()) {
      ASSERT_TRUE(r.ok) << r.message;
      EXPECT_EQ(r.message, "Tovana Cloud is available. No local data was transferred.");
      EXPECT_EQ(r.cloudURL, server.base());
      ASSERT_TRUE(r.manifest.has_value());
      // The launch path is stored with the "." segment and the trailing slash removed.
      EXPECT_EQ(r.manifest->launchPath, "/app/login");
    } else {
      EXPECT_FALSE(r.ok);
      EXPECT_EQ(r.message, c.message);
      // A failure returns neither an address nor a manifest.
      EXPECT_TRUE(r.cloudURL.empty());
      EXPECT_FALSE(r.manifest.has_value());
    }
  }
}

// The address's own path "/workspace" is not used: the request goes to the well-known path,
// carrying exactly Host and Accept in that order.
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

// None of these addresses may produce a request; the empty seen() at the end covers every case
// together.
TEST(CloudCheck, AddressesRefusedBeforeAnyRequest) {
  TlsServer server;
  server.handle([](const SeenRequest&, int) { return answer(200, kGood); });
  const std::string hostPort = "127.0.0.1:" + std::to_string(server.port());
  const std::string invalid = "cloud URL must be a valid HTTPS address";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"http://" + hostPort, invalid},
      {"https://user@" + hostPort, invalid},
      {hostPort, invalid},
      {"https:///x", invalid},
      // A valid address whose host no request can be made for.
      {"https://a%20b:" + std::to_string(server.port()), "Cloud address could not be checked."},
  };
  for (const auto& [address, message] : cases) {
    SCOPED_TRACE(address);
    CloudCheckResult r = checkCloud(Context::background(), trustingClient(), address);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.message, message);
  }
  EXPECT_TRUE(server.seen().empty());
}

// Redirects alternate between 302 and 307, with relative locations "/hop0" and "/hop1". With 3
// redirects, requests 0 to 2 are all redirected, and no fourth request follows. A redirect to
// another host name, to a port left implicit, to plain http, or to an address with user
// information is refused after the first request.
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
      // index counts requests since handle(), so the first index values up to redirects are
      // redirects and the next is the manifest.
      if (index >= c.redirects) return answer(200, kGood);
      if (index == 0 && !c.firstTarget.empty()) return redirect(301, c.firstTarget);
      return redirect(index % 2 == 0 ? 302 : 307, "/hop" + std::to_string(index));
    });
    CloudCheckResult r = checkCloud(Context::background(), trustingClient(), server.base());
    EXPECT_EQ(r.ok, c.ok) << r.message;
    if (!c.ok) {
      // A refused or excess redirect is reported in the same words as a server that never
      // answered.
      EXPECT_EQ(r.message, "Tovana Cloud did not respond within five seconds.");
    }
    auto seen = server.seen();
    EXPECT_EQ(seen.size(), c.requests);
    // Follow-up requests carry only the same two headers as the first.
    for (const auto& s : seen) EXPECT_EQ(s.headers.size(), 2u);
  }
}

// The default client does not trust the test authority, so the handshake fails before any request
// is recorded, and this is reported as no answer.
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
  // silent never writes anything. slowBody sends a head announcing 400 bytes, only a fragment of
  // the body, and then stalls.
  TlsServer silent, slowBody;
  silent.handle([](const SeenRequest&, int) { return Reply{"", true}; });
  slowBody.handle([](const SeenRequest&, int) {
    return Reply{"HTTP/1.1 200 OK\r\nContent-Length: 400\r\n\r\n{\"schema_version\":1,", true};
  });
  // Measures each check's wall time on its own thread.
  auto timed = [](const std::string& base) {
    auto start = std::chrono::steady_clock::now();
    CloudCheckResult r = checkCloud(Context::background(), CloudClient(CloudClientOptions{{}, certs().ca}), base);
    return std::make_pair(r, std::chrono::steady_clock::now() - start);
  };
  // Both checks run at the same time, so the test waits for the budget about once rather than
  // twice.
  auto a = std::async(std::launch::async, timed, silent.base());
  auto b = std::async(std::launch::async, timed, slowBody.base());
  auto [silentResult, silentTime] = a.get();
  auto [slowResult, slowTime] = b.get();
  EXPECT_EQ(silentResult.message, "Tovana Cloud did not respond within five seconds.");
  // The status line arrived in time, so the failure is the manifest's, not the server's silence.
  EXPECT_EQ(slowResult.message, "Tovana Cloud returned an invalid instance manifest.");
  // Ended by the budget: not before it, and long before a check that nothing ends (the upper
  // bound leaves room for a busy machine).
  for (auto t : {silentTime, slowTime}) {
    EXPECT_GE(t, std::chrono::milliseconds(4500));
    EXPECT_LT(t, std::chrono::seconds(20));
  }
}

namespace {

// Sent as the bootstrap header on every call, and given to the service as its token.
const std::string kToken = "cloud-route-test-token-0123456789abcdef";

struct Answer {
  long status = 0;
  std::string body;
  // Parsing throws on a body that is not JSON, so it is only used where a JSON body is expected.
  nlohmann::json json() const { return nlohmann::json::parse(body); }
};

// libcurl's write callback: returning size * count tells libcurl that every byte was taken.
size_t collect(char* data, size_t size, size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

// A workspace set up in a temporary directory, served by the real service handler over HTTP on
// 127.0.0.1, with a cloud client that trusts the test authority.
class CloudRoutes : public ::testing::Test {
 protected:
  // Opens a vault in the temporary folder and runs setup, creating the local workspace whose id is
  // localID_. It then serves the real handler, built with the same token and a trusting cloud
  // client, on a loopback port chosen at listen time.
  void SetUp() override {
    auto v = storage::OpenVault(dir_.path());
    ASSERT_TRUE(v.ok()) << v.error().text();
    vault_ = *v;
    storage::SetupRequest r;
    r.idempotencyKey = "cloud-routes";
    r.organization = "County Board";
    r.workspaceName = "Main";
    r.scopeType = "division";
    r.scopeName = "North";
    r.adminName = "Ada Admin";
    r.adminEmail = "ada@example.org";
    r.adminPassword = "correct horse battery staple";
    r.telemetry = "enabled";
    auto setup = vault_->Setup(Context::background(), r);
    ASSERT_TRUE(setup.ok()) << setup.error().text();
    localID_ = setup->workspace.id;

    ServiceDeps deps;
    deps.vault = vault_;
    deps.token = kToken;
    deps.cloudClient = std::make_shared<const CloudClient>(trustingClient());
    auto handler = NewHandler(deps);
    ASSERT_TRUE(handler.ok()) << handler.error().text();
    http_ = std::make_unique<HttpServer>(*handler);
    ASSERT_TRUE(http_->listen("127.0.0.1:0").ok());
    // serve() blocks until shutdown, so it runs on its own thread, which TearDown joins.
    serving_ = std::thread([this] { (void)http_->serve(); });
  }

  // The server is stopped and its thread joined before the vault is closed, so no request can
  // still be using the vault.
  void TearDown() override {
    if (http_) {
      (void)http_->shutdown(std::chrono::seconds(2));
      serving_.join();
    }
    if (vault_) (void)vault_->Close();
  }

  // Each call gets a new handle. NOPROXY "*" keeps loopback requests away from any proxy set in
  // the environment. The method is set as given, and a body is sent for every method except GET.
  Answer call(const std::string& method, const std::string& path, const std::string& body = "") {
    Answer a;
    std::unique_ptr<CURL, void (*)(CURL*)> h(curl_easy_init(), curl_easy_cleanup);
    const std::string url = "http://" + http_->boundAddress() + path;
    curl_slist* headers = curl_slist_append(nullptr, ("X-Tovana-Bootstrap: " + kToken).c_str());
    headers = curl_slist_append(headers, "Content-Type: application/json");
    curl_easy_setopt(h.get(), CURLOPT_URL, url.c_str());
    curl_easy_setopt(h.get(), CURLOPT_NOPROXY, "*");
    curl_easy_setopt(h.get(), CURLOPT_CUSTOMREQUEST, method.c_str());
    curl_easy_setopt(h.get(), CURLOPT_HTTPHEADER, headers);
    if (method != "GET") {
      curl_easy_setopt(h.get(), CURLOPT_POSTFIELDS, body.c_str());
      // The size is given explicitly, so an empty body sends zero bytes.
      curl_easy_setopt(h.get(), CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    }
    curl_easy_setopt(h.get(), CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(h.get(), CURLOPT_WRITEDATA, &a.body);
    curl_easy_setopt(h.get(), CURLOPT_TIMEOUT, 20L);
    CURLcode rc = curl_easy_perform(h.get());
    curl_slist_free_all(headers);
    // A transport failure counts as a test failure, but the Answer is still returned, with status
    // 0.
    EXPECT_EQ(rc, CURLE_OK) << method << " " << path;
    curl_easy_getinfo(h.get(), CURLINFO_RESPONSE_CODE, &a.status);
    return a;
  }

  static std::string addBody(const std::string& name, const std::string& url) {
    return nlohmann::json{{"name", name}, {"organization", "County Board"}, {"cloud_url", url}}.dump();
  }

  // The profiles array from the list route.
  nlohmann::json listed() { return call("GET", "/v1/desktop/profiles").json()["profiles"]; }

  // The "mode" of each workspace_opened telemetry event in creation order, or "" when an event has
  // no mode.
  std::vector<std::string> openedModes() {
    auto store = vault_->RequireStore();
    EXPECT_TRUE(store.ok());
    std::vector<std::string> modes;
    auto r = (*store)->withConn(Context::background(), [&](storage::Conn& c) -> Status {
      TOVANA_ASSIGN(storage::Stmt st, c.prepare("SELECT properties_json FROM telemetry_events "
                                                "WHERE name = 'workspace_opened' ORDER BY created_at"));
      for (;;) {
        TOVANA_ASSIGN(bool row, st.step());
        if (!row) return {};
        modes.push_back(nlohmann::json::parse(st.text(0)).value("mode", ""));
      }
    });
    EXPECT_TRUE(r.ok());
    return modes;
  }

  TempDir dir_;
  storage::VaultPtr vault_;
  std::string localID_;
  std::unique_ptr<HttpServer> http_;
  std::thread serving_;
};

}  // namespace

// The second add differs only in path and query and is answered 200 rather than 201, with the same
// id and the new name. The list then holds the local profile and this one.
TEST_F(CloudRoutes, AddingTheSameAddressTwiceKeepsOneProfile) {
  TlsServer cloud;
  cloud.handle([](const SeenRequest&, int) { return answer(200, kGood); });

  Answer first = call("POST", "/v1/desktop/profiles", addBody("North cloud", cloud.base() + "/"));
  ASSERT_EQ(first.status, 201) << first.body;
  nlohmann::json p = first.json();
  EXPECT_EQ(p["kind"], "cloud");
  EXPECT_EQ(p["cloud_url"], cloud.base());
  EXPECT_EQ(p["launch_path"], "/app/login");
  EXPECT_EQ(p["launch_url"], cloud.base() + "/app/login");
  EXPECT_EQ(p["connection_ok"], true);
  EXPECT_EQ(p["active"], false);

  Answer second = call("POST", "/v1/desktop/profiles", addBody("Renamed", cloud.base() + "/some/path?x=1"));
  ASSERT_EQ(second.status, 200) << second.body;
  EXPECT_EQ(second.json()["id"], p["id"]);
  EXPECT_EQ(second.json()["name"], "Renamed");

  nlohmann::json all = listed();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0]["id"], localID_);  // the active local profile comes first
  EXPECT_EQ(all[1]["name"], "Renamed");
}

TEST_F(CloudRoutes, AddRefusalsStoreNothing) {
  TlsServer cloud;
  cloud.handle([](const SeenRequest&, int) { return answer(404, ""); });
  struct Case {
    std::string body;
    long status;
    std::string error;
  };
  // A cloud 404 and an http address both give 502. A body with an unknown member, or no body at
  // all, gives 400. Bodies are compared byte for byte, including the trailing newline.
  const std::vector<Case> cases = {
      {addBody("North", cloud.base()), 502, "Tovana Cloud returned status 404."},
      {addBody("North", "http://127.0.0.1:1"), 502, "cloud URL must be a valid HTTPS address"},
      {R"({"name":"North","organization":"County Board","cloud_url":"https://x","extra":1})", 400,
       "request body is invalid"},
      {"", 400, "request body is invalid"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    Answer a = call("POST", "/v1/desktop/profiles", c.body);
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.body, R"({"error":")" + c.error + "\"}\n");
  }
  // The store's own checks come after a passing address check.
  cloud.handle([](const SeenRequest&, int) { return answer(200, kGood); });
  // A blank name passes the address check and is then refused by the store.
  Answer blank = call("POST", "/v1/desktop/profiles", addBody("  ", cloud.base()));
  EXPECT_EQ(blank.status, 400);
  EXPECT_EQ(blank.json()["error"], "cloud profile name and organization are required");
  // No refusal stored anything, so only the local profile is listed.
  EXPECT_EQ(listed().size(), 1u);
}

TEST_F(CloudRoutes, CheckRecordsEachOutcome) {
  TlsServer cloud;
  cloud.handle([](const SeenRequest&, int) { return answer(200, kGood); });
  std::string id = call("POST", "/v1/desktop/profiles", addBody("North", cloud.base())).json()["id"];

  // The local profile cannot be checked, and an unknown id gives 404.
  Answer local = call("POST", "/v1/desktop/profiles/" + localID_ + "/check");
  EXPECT_EQ(local.status, 400);
  EXPECT_EQ(local.json()["error"], "Only cloud profiles can be checked.");
  Answer unknown = call("POST", "/v1/desktop/profiles/nope/check");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.json()["error"], "Cloud profile was not found.");

  // A failing check answers 502 with the profile included. connection_ok is gone, the launch path
  // from the last good check is kept, and last_checked_at holds a real time rather than the zero
  // time.
  cloud.handle([](const SeenRequest&, int) { return answer(503, ""); });
  Answer failed = call("POST", "/v1/desktop/profiles/" + id + "/check");
  ASSERT_EQ(failed.status, 502);
  nlohmann::json f = failed.json();
  EXPECT_EQ(f["error"], "Tovana Cloud returned status 503.");
  EXPECT_FALSE(f["profile"].contains("connection_ok"));
  EXPECT_EQ(f["profile"]["launch_path"], "/app/login");  // kept from the last good check
  EXPECT_NE(f["profile"]["last_checked_at"], "0001-01-01T00:00:00Z");

  // "/v2//open/" comes back as "/v2/open": the empty segment and the trailing slash are removed.
  cloud.handle([](const SeenRequest&, int) {
    return answer(200, R"({"schema_version":1,"product":"tovana-cloud","launch_path":"/v2//open/",)"
                       R"("connection_mode":"external-browser","desktop_data_sync":"none"})");
  });
  Answer ok = call("POST", "/v1/desktop/profiles/" + id + "/check");
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(ok.json()["connection_ok"], true);
  EXPECT_EQ(ok.json()["launch_path"], "/v2/open");
}

TEST_F(CloudRoutes, RemoveRefusesTheLocalProfile) {
  TlsServer cloud;
  cloud.handle([](const SeenRequest&, int) { return answer(200, kGood); });
  std::string id = call("POST", "/v1/desktop/profiles", addBody("North", cloud.base())).json()["id"];

  // The local profile cannot be removed, and an unknown id gives 404. A removal answers 204 with
  // an empty body.
  Answer local = call("DELETE", "/v1/desktop/profiles/" + localID_);
  EXPECT_EQ(local.status, 400);
  EXPECT_EQ(local.json()["error"], "local profile cannot be removed");
  Answer unknown = call("DELETE", "/v1/desktop/profiles/nope");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.json()["error"], "desktop profile was not found");
  Answer removed = call("DELETE", "/v1/desktop/profiles/" + id);
  EXPECT_EQ(removed.status, 204);
  EXPECT_EQ(removed.body, "");
  EXPECT_EQ(listed().size(), 1u);
}

TEST_F(CloudRoutes, ActivationNeedsAPassingCheckAtThatMoment) {
  // Held in a unique_ptr so it can be destroyed partway through the test, which closes its port.
  auto down = std::make_unique<TlsServer>();
  down->handle([](const SeenRequest&, int) { return answer(200, kGood); });
  std::string downID = call("POST", "/v1/desktop/profiles", addBody("Gone", down->base())).json()["id"];
  TlsServer up;
  up.handle([](const SeenRequest&, int) { return answer(200, kGood); });
  std::string upID = call("POST", "/v1/desktop/profiles", addBody("Up", up.base())).json()["id"];
  down.reset();  // nothing listens on its port any more

  // Activation checks the profile right then: with nothing listening it is refused, the local
  // profile stays active and first, and the unreachable profile loses connection_ok.
  Answer refused = call("PUT", "/v1/desktop/profiles/active", nlohmann::json{{"profile_id", downID}}.dump());
  EXPECT_EQ(refused.status, 502);
  EXPECT_EQ(refused.body, R"({"error":"Tovana Cloud did not respond within five seconds."})"
                          "\n");
  nlohmann::json all = listed();
  EXPECT_EQ(all[0]["id"], localID_);
  EXPECT_EQ(all[0]["active"], true);
  for (const auto& p : all) {
    if (p["id"] == downID) {
      EXPECT_FALSE(p.contains("connection_ok"));
    }
  }

  Answer opened = call("PUT", "/v1/desktop/profiles/active", nlohmann::json{{"profile_id", upID}}.dump());
  ASSERT_EQ(opened.status, 200) << opened.body;
  EXPECT_EQ(opened.json()["active"], true);
  // The active profile is listed first.
  EXPECT_EQ(listed()[0]["id"], upID);
  Answer back = call("PUT", "/v1/desktop/profiles/active", nlohmann::json{{"profile_id", localID_}}.dump());
  EXPECT_EQ(back.status, 200);
  // Only the two successful activations record an open event, cloud and then local; the refused
  // one records nothing.
  EXPECT_EQ(openedModes(), (std::vector<std::string>{"cloud", "local"}));

  Answer unknown = call("PUT", "/v1/desktop/profiles/active", R"({"profile_id":"nope"})");
  EXPECT_EQ(unknown.status, 400);
  EXPECT_EQ(unknown.json()["error"], "desktop profile was not found");
  // A body naming the profile under any member other than profile_id is refused.
  EXPECT_EQ(call("PUT", "/v1/desktop/profiles/active", R"({"id":"x"})").status, 400);
}

// Every launch path the check accepts is stored as it decodes and opens at the same address
// through validation, adding, re-checking and activation; one it refuses is refused by all four
// with the check's message, and the profile keeps its last good path.
TEST_F(CloudRoutes, EveryAcceptedLaunchPathCanBeUsed) {
  // served is written by the test thread and read by server workers, so it has its own mutex.
  TlsServer cloud;
  std::mutex mu;
  std::string served = "/app/login";
  cloud.handle([&](const SeenRequest&, int) {
    std::lock_guard<std::mutex> l(mu);
    return answer(200, nlohmann::json{{"schema_version", 1},
                                      {"product", "tovana-cloud"},
                                      {"launch_path", served},
                                      {"connection_mode", "external-browser"},
                                      {"desktop_data_sync", "none"}}
                           .dump());
  });
  Answer added = call("POST", "/v1/desktop/profiles", addBody("North", cloud.base()));
  ASSERT_EQ(added.status, 201) << added.body;
  const std::string id = added.json()["id"];
  const std::string activate = nlohmann::json{{"profile_id", id}}.dump();

  struct Case {
    std::string manifestPath;
    const char* path;  // stored; nullptr: refused
    const char* url;   // after the address
  };
  // From the expectations: stored paths are percent-decoded and normalised, and URLs are
  // re-encoded. "/a%3Fb%23c" is stored as "/a?b#c", but its URL keeps the escapes so that ? and #
  // stay in the path. "/p%2541" decodes once, to "/p%41". "/a%2F..%2Fb" decodes to a path whose
  // ".." leaves "/b". Encoded control characters, NUL, backslashes, the byte FF and tab are
  // refused.
  const std::vector<Case> cases = {
      {"/login", "/login", "/login"},
      {"/app/./x//y/", "/app/x/y", "/app/x/y"},
      {"/a%20b", "/a b", "/a%20b"},
      {"/a%3Fb%23c", "/a?b#c", "/a%3Fb%23c"},
      {"/p%2541", "/p%41", "/p%2541"},
      {"/caf%C3%A9/%7Euser", "/caf\u00e9/~user", "/caf%C3%A9/~user"},
      {"/a%2F..%2Fb", "/b", "/b"},
      {"/x%0ay", nullptr, nullptr},
      {"/%00x", nullptr, nullptr},
      {"/%5c..%5cevil", nullptr, nullptr},
      {"/a%5Cb", nullptr, nullptr},
      {"/%FF", nullptr, nullptr},
      {"/tab%09", nullptr, nullptr},
  };
  const std::string launch = std::string(kCloudMsgInvalidLaunch);
  // The launch path the profile should still hold after a refused case.
  std::string lastGood = "/app/login";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.manifestPath);
    {
      std::lock_guard<std::mutex> l(mu);
      served = c.manifestPath;
    }
    // All four routes run with the same served path, and each one makes its own request to the
    // cloud.
    Answer validated = call("POST", "/v1/desktop/cloud/validate", nlohmann::json{{"cloud_url", cloud.base()}}.dump());
    Answer upserted = call("POST", "/v1/desktop/profiles", addBody("North", cloud.base()));
    Answer checked = call("POST", "/v1/desktop/profiles/" + id + "/check");
    Answer activated = call("PUT", "/v1/desktop/profiles/active", activate);
    if (c.path != nullptr) {
      const std::string url = cloud.base() + c.url;
      ASSERT_EQ(validated.status, 200) << validated.body;
      EXPECT_EQ(validated.json()["launch_url"], url);
      for (const Answer* a : {&upserted, &checked, &activated}) {
        ASSERT_EQ(a->status, 200) << a->body;
        EXPECT_EQ(a->json()["launch_path"], c.path);
        EXPECT_EQ(a->json()["launch_url"], url);
      }
      EXPECT_EQ(activated.json()["active"], true);
      lastGood = c.path;
    } else {
      EXPECT_EQ(validated.status, 502);
      EXPECT_EQ(validated.json()["message"], launch);
      EXPECT_EQ(validated.json().contains("launch_url"), false);
      for (const Answer* a : {&upserted, &checked, &activated}) {
        EXPECT_EQ(a->status, 502) << a->body;
        EXPECT_EQ(a->json()["error"], launch);
      }
      // A refused check leaves the stored launch path at the last accepted one.
      EXPECT_EQ(checked.json()["profile"]["launch_path"], lastGood);
    }
  }
}

TEST_F(CloudRoutes, ValidateAnswersWithoutAnUnlockedWorkspace) {
  TlsServer cloud;
  cloud.handle([](const SeenRequest&, int) { return answer(200, kGood); });
  // Validation needs no unlocked workspace; the profile routes below do.
  ASSERT_TRUE(vault_->Lock().ok());
  Answer ok = call("POST", "/v1/desktop/cloud/validate", nlohmann::json{{"cloud_url", cloud.base() + "/x"}}.dump());
  EXPECT_EQ(ok.status, 200);
  // Compared byte for byte, so member order and the trailing newline both matter.
  EXPECT_EQ(ok.body, R"({"cloud_url":")" + cloud.base() + R"(","connected":true,"launch_url":")" + cloud.base() +
                         R"(/app/login","message":"Tovana Cloud is available. No local data was transferred."})"
                         "\n");
  Answer refused = call("POST", "/v1/desktop/cloud/validate", R"({"cloud_url":"http://127.0.0.1:1"})");
  EXPECT_EQ(refused.status, 502);
  EXPECT_EQ(refused.body, R"({"connected":false,"message":"cloud URL must be a valid HTTPS address"})"
                          "\n");
  // A body of the wrong shape is answered 400, without an address check.
  EXPECT_EQ(call("POST", "/v1/desktop/cloud/validate", "[]").status, 400);

  // The profile routes answer the lock first, whatever the body holds.
  for (auto [method, path] : std::vector<std::pair<std::string, std::string>>{
           {"GET", "/v1/desktop/profiles"},
           {"POST", "/v1/desktop/profiles"},
           {"POST", "/v1/desktop/profiles/x/check"},
           {"DELETE", "/v1/desktop/profiles/x"},
           {"PUT", "/v1/desktop/profiles/active"}}) {
    // The body is not JSON, yet every route answers 423, so the lock is checked before the body is
    // read.
    Answer a = call(method, path, "{not json");
    EXPECT_EQ(a.status, 423) << method << " " << path;
    EXPECT_EQ(a.body, R"({"code":"VAULT_LOCKED","error":"Unlock this workspace to continue."})"
                      "\n");
  }
}
