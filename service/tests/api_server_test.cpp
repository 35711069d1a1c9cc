// The service program from the outside (environment, readiness line, log, signals) and the HTTP
// server's connection handling (deadlines, unread bodies, which connection is closed when they
// run short) on 127.0.0.1.
#include <gtest/gtest.h>
#ifndef _WIN32
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>
#endif

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <optional>
#include <regex>
#include <thread>

#include "api/http_server.h"
#include "api/service.h"
#include "support/sanitizer.h"
#include "support/service_process.h"
#include "support/test_support.h"

namespace tovana::api {
namespace {

using testing::HttpConnection;
using testing::ServiceProcess;
using testing::TempDir;
using namespace std::chrono_literals;

nlohmann::json lastLogLine(const std::string& err) {
  std::string text = err;
  while (!text.empty() && text.back() == '\n') text.pop_back();
  auto nl = text.rfind('\n');
  return nlohmann::json::parse(nl == std::string::npos ? text : text.substr(nl + 1));
}

TEST(ServiceProgram, ReadinessLineIsTheOnlyOutputAndTheTokenIsTrimmed) {
  TempDir dir;
  auto env = ServiceProcess::defaultEnv(dir);
  const std::string token32 = "abcdefghijklmnopqrstuvwxyz012345";
  env["TOVANA_DESKTOP_TOKEN"] = "  " + token32 + "\t ";
  env["TOVANA_TELEMETRY_ENDPOINT"] = "   ";  // blank: the built-in relay address
  env["TOVANA_DESKTOP_ADDR"] = std::nullopt;   // default: any free port on 127.0.0.1
  ServiceProcess p(env);
  auto addr = p.waitReady();
  ASSERT_TRUE(addr) << p.stderrText();

  std::smatch m;
  std::string out = p.stdoutText();
  ASSERT_TRUE(std::regex_match(out, m,
                               std::regex(R"re(TOVANA_DESKTOP_READY \{"address":"127\.0\.0\.1:([0-9]+)","version":"0\.4\.0"\}\n)re")))
      << out;
  EXPECT_NE(m[1].str(), "0");

  auto ok = testing::httpRequest(*addr, "GET", "/v1/desktop/bootstrap", {{"X-Tovana-Bootstrap", token32}});
  EXPECT_EQ(ok.status, 200);
  auto padded = testing::httpRequest(*addr, "GET", "/v1/desktop/bootstrap", {{"X-Tovana-Bootstrap", token32 + "x"}});
  EXPECT_EQ(padded.status, 401);
  // Only a client with the token keeps its connection: without it, one answer and the connection
  // is closed, also for the probes that need no token.
  for (const char* path : {"/v1/desktop/bootstrap", "/healthz"}) {
    HttpConnection anonymous(*addr);
    auto a = anonymous.request("GET", path);
    EXPECT_TRUE(a.closed) << path;
    EXPECT_TRUE(anonymous.waitClosed(testing::kEventWait)) << path;
  }
  HttpConnection holder(*addr);
  EXPECT_FALSE(holder.request("GET", "/v1/desktop/bootstrap", {{"X-Tovana-Bootstrap", token32}}).closed);
  EXPECT_EQ(holder.request("GET", "/healthz", {{"X-Tovana-Bootstrap", token32}}).status, 200);

  p.interrupt();
  EXPECT_EQ(p.waitExit(), 0);
  EXPECT_EQ(p.stdoutText(), out);
  auto line = lastLogLine(p.stderrText());
  EXPECT_EQ(line["level"], "INFO");
  EXPECT_EQ(line["msg"], "desktop shutdown requested");
  EXPECT_EQ(p.stderrText().find(token32), std::string::npos);
}

struct StartFailure {
  const char* name;
  ServiceProcess::Env changes;
  const char* msg;
  const char* attr;  // the one attribute expected, or nullptr for none
};

TEST(ServiceProgram, StartFailuresLogOneLineAndExitOne) {
  // A port that is taken: a listener of our own on 127.0.0.1.
  auto taken = testing::LoopbackSocket::listen(false, 1);
  ASSERT_TRUE(taken.valid());
  const std::string takenAddr = "127.0.0.1:" + std::to_string(taken.port());

  TempDir files;
  testing::writeAll(files.file("plain-file"), "x");

  const std::vector<StartFailure> cases = {
      {"short token", {{"TOVANA_DESKTOP_TOKEN", "  abcdefghijklmnopqrstuvwxyz01234  "}},
       "TOVANA_DESKTOP_TOKEN must contain at least 32 characters", nullptr},
      {"no token", {{"TOVANA_DESKTOP_TOKEN", std::nullopt}},
       "TOVANA_DESKTOP_TOKEN must contain at least 32 characters", nullptr},
      {"data directory is a file", {{"TOVANA_DESKTOP_DATA_DIR", files.file("plain-file")}}, "open local vault",
       "error"},
      {"plain http to another host", {{"TOVANA_TELEMETRY_ENDPOINT", "http://relay.example.invalid/v1/events"}},
       "configure desktop telemetry", "code"},
      {"port taken", {{"TOVANA_DESKTOP_ADDR", takenAddr}}, "bind local service", "error"},
      {"address without port", {{"TOVANA_DESKTOP_ADDR", "127.0.0.1"}}, "bind local service", "error"},
      {"non-loopback address", {{"TOVANA_DESKTOP_ADDR", "0.0.0.0:0"}}, "local service refused non-loopback address",
       nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto env = ServiceProcess::defaultEnv(dir);
    for (const auto& [k, v] : c.changes) env[k] = v;
    ServiceProcess p(env);
    EXPECT_EQ(p.waitExit(), 1);
    EXPECT_EQ(p.stdoutText(), "");
    std::string err = p.stderrText();
    auto line = lastLogLine(err);
    EXPECT_EQ(line["level"], "ERROR");
    EXPECT_EQ(line["msg"], c.msg);
    EXPECT_TRUE(line.contains("time"));
    EXPECT_EQ(line.size(), c.attr ? 4u : 3u) << line.dump();
    if (c.attr != nullptr) {
      EXPECT_TRUE(line.contains(c.attr)) << line.dump();
      if (std::string(c.attr) == "code") {
        EXPECT_EQ(line["code"], "invalid_configuration");
      }
    }
    EXPECT_EQ(err.find(testing::kTestToken), std::string::npos);
  }
}

// Without the data directory named and no home folder in the environment there is nowhere to keep
// the workspace. (Windows asks the user's profile for the folder, not the environment.)
TEST(ServiceProgram, StartFailsWithoutAConfigurationFolder) {
  TempDir dir;
  auto env = ServiceProcess::defaultEnv(dir);
  env["TOVANA_DESKTOP_DATA_DIR"] = std::nullopt;
  ServiceProcess p(env);
  EXPECT_EQ(p.waitExit(), 1);
  auto line = lastLogLine(p.stderrText());
  EXPECT_EQ(line["level"], "ERROR");
  EXPECT_EQ(line["msg"], "resolve user configuration directory");
  EXPECT_TRUE(line.contains("error")) << line.dump();
}

TEST(ServiceProgram, ListensOnIPv6Loopback) {
  if (!testing::LoopbackSocket::listen(true).valid()) GTEST_SKIP() << "no IPv6 loopback here";

  TempDir dir;
  auto env = ServiceProcess::defaultEnv(dir);
  env["TOVANA_DESKTOP_ADDR"] = "[::1]:0";
  ServiceProcess p(env);
  auto addr = p.waitReady();
  ASSERT_TRUE(addr) << p.stderrText();
  EXPECT_TRUE(std::regex_match(*addr, std::regex(R"(\[::1\]:[1-9][0-9]*)"))) << *addr;
  EXPECT_EQ(testing::httpRequest(*addr, "GET", "/healthz").status, 200);
}

// Windows has no core file limit: the program keeps its memory out of crash reports there instead.
#ifndef _WIN32
TEST(ServiceProgram, WritesNoCoreDump) {
  // The service inherits a limit that allows core files and must lower it to zero itself.
  struct rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_CORE, &saved), 0);
  if (saved.rlim_max == 0) GTEST_SKIP() << "core files are off for every process here";
  struct rlimit allow = saved;
  allow.rlim_cur = saved.rlim_max;
  ASSERT_EQ(setrlimit(RLIMIT_CORE, &allow), 0);
  TempDir dir;
  ServiceProcess p(ServiceProcess::defaultEnv(dir));
  ASSERT_EQ(setrlimit(RLIMIT_CORE, &saved), 0);
  ASSERT_TRUE(p.waitReady()) << p.stderrText();
  const std::string limits = testing::readAll("/proc/" + std::to_string(p.pid()) + "/limits");
  EXPECT_TRUE(std::regex_search(limits, std::regex(R"(Max core file size\s+0\s+0\s)"))) << limits;
}
#endif

// Whether one of the program's threads sleeps on a timer (the floor of a failed sign-in); its other
// threads wait on sockets and condition variables.
bool threadSleepsOnATimer(long pid) {
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::string wchan = testing::readAll((task.path() / "wchan").string());
    if (wchan.find("nanosleep") != std::string::npos) return true;
  }
  return false;
}

TEST(ServiceProgram, TerminateLetsTheRunningRequestFinish) {
  TempDir dir;
  ServiceProcess p(ServiceProcess::defaultEnv(dir));
  auto addr = p.waitReady();
  ASSERT_TRUE(addr) << p.stderrText();

  // An idle kept-alive connection must not hold the shutdown up.
  HttpConnection idle(*addr);
  ASSERT_EQ(idle.request("GET", "/healthz").status, 200);

  // A failed sign-in takes at least 350 ms: the signal arrives while it runs.
  HttpConnection busy(*addr);
  std::string body = R"({"email":"a@example.org","password":"wrong password"})";
  ASSERT_TRUE(busy.sendRaw("POST /v1/desktop/unlock HTTP/1.1\r\nHost: x\r\nX-Tovana-Bootstrap: " +
                           testing::kTestToken + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
                           body));
  const auto deadline = std::chrono::steady_clock::now() + testing::kEventWait;
  bool inFloor = false;
  while (!(inFloor = threadSleepsOnATimer(p.pid())) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_TRUE(inFloor) << "the sign-in never reached its floor";
  p.terminate();
  auto answer = busy.readAnswer();
  EXPECT_EQ(answer.status, 401);
  EXPECT_EQ(answer.body, "{\"code\":\"INVALID_CREDENTIALS\",\"error\":\"Email or password is incorrect.\"}\n");
  EXPECT_EQ(p.waitExit(), 0);
  EXPECT_TRUE(idle.waitClosed(testing::kEventWait));
  EXPECT_NE(p.stderrText().find("\"msg\":\"desktop shutdown requested\""), std::string::npos);
}

// An in-process server around a handler, serving on its own thread.
class TestServer {
 public:
  TestServer(Handler h, ServerSettings s) : server_(std::move(h), s) {
    EXPECT_TRUE(server_.listen("127.0.0.1:0").ok());
    thread_ = std::thread([this] { (void)server_.serve(); });
  }
  ~TestServer() {
    (void)server_.shutdown(2s);
    thread_.join();
  }
  std::string address() const { return server_.boundAddress(); }
  HttpServer& server() { return server_; }

 private:
  HttpServer server_;
  std::thread thread_;
};

TEST(HttpServer, WriteDeadlineRunsFromTheStartOfWriting) {
  ServerSettings s;
  s.readTimeout = 200ms;
  s.writeTimeout = 200ms;
  TestServer srv(
      [](Request&, Response& res) {
        std::this_thread::sleep_for(600ms);  // longer than both the read and the write deadline
        res.body = "done";
      },
      s);
  auto a = testing::httpRequest(srv.address(), "GET", "/slow");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, "done");
}

TEST(HttpServer, StalledHeaderAndIdleConnectionsAreClosed) {
  ServerSettings s;
  s.readHeaderTimeout = 200ms;
  s.idleTimeout = 300ms;
  TestServer srv([](Request&, Response& res) { res.body = "ok"; }, s);

  HttpConnection stalled(srv.address());
  ASSERT_TRUE(stalled.sendRaw("GET / HTTP/1.1\r\nHost: x\r\n"));
  EXPECT_TRUE(stalled.waitClosed(testing::kEventWait));

  HttpConnection idle(srv.address());
  EXPECT_EQ(idle.request("GET", "/").status, 200);
  EXPECT_TRUE(idle.waitClosed(testing::kEventWait));
}

TEST(HttpServer, UnreadBodiesNeverDesynchroniseTheConnection) {
  TestServer srv([](Request& req, Response& res) { res.body = req.method + " " + req.target; }, ServerSettings{});

  // A small unread body is drained: the next request on the connection is read cleanly.
  HttpConnection c(srv.address());
  ASSERT_TRUE(c.sendRaw("POST /first HTTP/1.1\r\nHost: x\r\nContent-Length: 11\r\n\r\nGET /evil\r\n"
                        "GET /second HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto first = c.readAnswer();
  auto second = c.readAnswer();
  EXPECT_EQ(first.body, "POST /first");
  EXPECT_FALSE(first.closed);
  EXPECT_EQ(second.body, "GET /second");

  // The same with a chunked body.
  ASSERT_TRUE(c.sendRaw("POST /chunked HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n"
                        "GET /after HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_EQ(c.readAnswer().body, "POST /chunked");
  EXPECT_EQ(c.readAnswer().body, "GET /after");

  // A large unread body: the answer still arrives, then the connection is closed.
  HttpConnection big(srv.address());
  auto a = big.request("POST", "/big", {}, std::string(3 * 1024 * 1024, 'x'));
  EXPECT_EQ(a.status, 200);
  EXPECT_TRUE(a.closed);
  EXPECT_TRUE(big.waitClosed(testing::kEventWait));

  // A client waiting for "100 Continue" gets the answer instead, and the connection is closed.
  HttpConnection expect(srv.address());
  ASSERT_TRUE(expect.sendRaw("POST /expect HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n"));
  auto e = expect.readAnswer();
  EXPECT_EQ(e.status, 200);
  EXPECT_TRUE(e.closed);
}

TEST(HttpServer, ShutdownPastItsDeadlineClosesWhatStillRuns) {
  std::atomic<bool> release{false};
  TestServer srv(
      [&](Request&, Response& res) {
        while (!release) std::this_thread::sleep_for(10ms);
        res.body = "late";
      },
      ServerSettings{});
  HttpConnection stuck(srv.address());
  ASSERT_TRUE(stuck.sendRaw("GET /stuck HTTP/1.1\r\nHost: x\r\n\r\n"));
  std::this_thread::sleep_for(100ms);
  auto st = srv.server().shutdown(200ms);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().text(), "context deadline exceeded");
  release = true;
  // The answer written after the deadline never reaches the client.
  EXPECT_EQ(stuck.readAnswer(false, 2s).status, 0);
}

TEST(HttpServer, AFailureOutsideTheHandlerClosesOnlyThatConnection) {
  // A header value longer than the HTTP layer can hold makes it throw while the answer is built.
  TestServer srv(
      [](Request& req, Response& res) {
        if (req.path == "/huge-header") res.setHeader("X-Huge", std::string(70000, 'h'));
        res.body = "ok";
      },
      ServerSettings{});
  HttpConnection c(srv.address());
  std::string log;
  ::testing::internal::CaptureStderr();
  auto broken = c.request("GET", "/huge-header");
  EXPECT_TRUE(c.waitClosed(testing::kEventWait));
  log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(broken.status, 0);
  EXPECT_NE(log.find("\"msg\":\"serve connection\""), std::string::npos) << log;
  EXPECT_EQ(testing::httpRequest(srv.address(), "GET", "/next").body, "ok");
}

// The service's own cross-origin and token layers around a handler that holds "/busy" until
// released, counting the requests that got there.
Handler guarded(const std::atomic<bool>& release, std::atomic<int>* busy = nullptr) {
  return withCors({"http://localhost:1420"},
                  withToken(testing::kTestToken, [&release, busy](Request& req, Response& res) {
                    if (req.path == "/busy" && busy != nullptr) ++*busy;
                    while (req.path == "/busy" && !release) std::this_thread::sleep_for(5ms);
                    res.body = "ok";
                  }));
}

const std::vector<std::pair<std::string, std::string>> kAuth = {{"X-Tovana-Bootstrap", testing::kTestToken}};

// True when the server has closed the connection (without waiting for it).
bool isClosed(HttpConnection& c) { return c.waitClosed(10ms); }

TEST(HttpServer, ClientsWithoutTheTokenNeverCostATokenHolderItsService) {
  struct Case {
    const char* name;
    std::function<bool(HttpConnection&)> hold;
  };
  const std::vector<Case> cases = {
      {"slow request heads", [](HttpConnection& c) { return c.sendRaw("GET /v1/desktop/voters HTTP/1.1\r\nHost: x\r\n"); }},
      {"idle connections", [](HttpConnection& c) { return c.connected(); }},
      {"tokenless OPTIONS kept alive",
       [](HttpConnection& c) {
         auto a = c.request("OPTIONS", "/v1/desktop/voters", {{"Origin", "http://localhost:1420"}});
         return a.status == 204 && !a.closed;
       }},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    ServerSettings s;
    s.maxConnections = 8;
    s.reservedForAuthorized = 2;
    s.pressuredHeaderTimeout = s.readHeaderTimeout;  // here only closing for newcomers counts
    std::atomic<bool> release{true};
    TestServer srv(guarded(release), s);

    HttpConnection desk(srv.address());
    ASSERT_EQ(desk.request("GET", "/desk", kAuth).body, "ok");
    // Three times the cap, one after the other: the desk's connection is the longest idle.
    std::vector<std::unique_ptr<HttpConnection>> flood;
    for (int i = 0; i < 24; i++) {
      flood.push_back(std::make_unique<HttpConnection>(srv.address()));
      EXPECT_TRUE(tc.hold(*flood.back())) << i;
      std::this_thread::sleep_for(5ms);
    }
    std::this_thread::sleep_for(100ms);
    auto kept = desk.request("GET", "/desk", kAuth);
    EXPECT_EQ(kept.body, "ok");
    EXPECT_FALSE(kept.closed);
    HttpConnection newcomer(srv.address());
    EXPECT_EQ(newcomer.request("GET", "/newcomer", kAuth).body, "ok");

    // Tokenless connections never fill the room kept for token holders, and the oldest went first.
    std::this_thread::sleep_for(300ms);
    size_t open = 0;
    for (auto& f : flood) open += isClosed(*f) ? 0 : 1;
    EXPECT_LE(open, 6u);
    EXPECT_TRUE(isClosed(*flood.front()));
    EXPECT_FALSE(isClosed(*flood.back()));
  }
}

TEST(HttpServer, ATokenHolderIsClosedForANewcomerOnlyWhenNoOtherIsLeft) {
  ServerSettings s;
  s.maxConnections = 3;
  s.reservedForAuthorized = 1;
  std::atomic<bool> release{false};
  std::atomic<int> busyNow{0};
  TestServer srv(guarded(release, &busyNow), s);
  // Three idle token holders fill the cap; a newcomer is served and the longest idle one is closed.
  std::vector<std::unique_ptr<HttpConnection>> holders;
  for (int i = 0; i < 3; i++) {
    holders.push_back(std::make_unique<HttpConnection>(srv.address()));
    ASSERT_EQ(holders.back()->request("GET", "/", kAuth).body, "ok");
    std::this_thread::sleep_for(20ms);
  }
  auto fourth = std::make_unique<HttpConnection>(srv.address());
  EXPECT_EQ(fourth->request("GET", "/", kAuth).body, "ok");
  EXPECT_TRUE(holders[0]->waitClosed(testing::kEventWait));
  EXPECT_FALSE(isClosed(*holders[1]));
  holders.clear();
  fourth.reset();

  // With every token holder busy, a newcomer is closed at once and the busy ones finish.
  std::this_thread::sleep_for(100ms);
  std::vector<std::unique_ptr<HttpConnection>> busy;
  for (int i = 0; i < 3; i++) {
    busy.push_back(std::make_unique<HttpConnection>(srv.address()));
    ASSERT_TRUE(busy.back()->sendRaw("GET /busy HTTP/1.1\r\nHost: x\r\nX-Tovana-Bootstrap: " + testing::kTestToken +
                                     "\r\n\r\n"));
    for (int wait = 0; busyNow <= i && wait < 400; wait++) std::this_thread::sleep_for(5ms);
  }
  std::this_thread::sleep_for(100ms);
  HttpConnection refused(srv.address());
  EXPECT_TRUE(refused.waitClosed(testing::kEventWait));
  release = true;
  for (auto& b : busy) EXPECT_EQ(b->readAnswer().body, "ok");
}

TEST(HttpServer, FirstRequestHeadHasAFixedDeadlineShortenedUnderPressure) {
  ServerSettings s;
  s.maxConnections = 8;
  s.reservedForAuthorized = 2;  // room for 6 tokenless connections: from 3 on they press
  s.readHeaderTimeout = 2s;
  s.pressuredHeaderTimeout = 200ms;
  std::atomic<bool> release{true};
  TestServer srv(guarded(release), s);
  std::vector<std::unique_ptr<HttpConnection>> drips;
  for (int i = 0; i < 4; i++) {
    drips.push_back(std::make_unique<HttpConnection>(srv.address()));
    ASSERT_TRUE(drips.back()->sendRaw("GET / HTTP/1.1\r\nX-Drip: "));
    std::this_thread::sleep_for(20ms);
  }
  // Each head goes on with one byte every 50 ms. The loop's cap only ends a wrong server: a
  // deadline that each byte moved would never close a connection.
  using Clock = std::chrono::steady_clock;
  std::vector<std::optional<Clock::duration>> closedAfter(drips.size());
  const auto start = Clock::now();
  while (Clock::now() - start < 30s &&
         std::any_of(closedAfter.begin(), closedAfter.end(), [](const auto& c) { return !c.has_value(); })) {
    for (size_t i = 0; i < drips.size(); i++) {
      if (!closedAfter[i] && (!drips[i]->sendRaw("a") || isClosed(*drips[i]))) closedAfter[i] = Clock::now() - start;
    }
    std::this_thread::sleep_for(50ms);
  }
  // The pressed connection goes first; the others at their own fixed deadline, which pressure
  // arriving later did not shorten (a busy machine only makes each close later than its deadline).
  ASSERT_TRUE(closedAfter[3]);
  for (size_t i = 0; i < 3; i++) {
    ASSERT_TRUE(closedAfter[i]) << i;
    EXPECT_GT(*closedAfter[i], 1s) << i;
    EXPECT_LT(*closedAfter[3], *closedAfter[i]) << i;
  }
}

// Running out of descriptors pauses accepting; once descriptors are free the server serves again.
// (Windows sets a process no such limit to lower.)
#ifndef _WIN32
TEST(HttpServer, RunningOutOfDescriptorsPausesAccepting) {
#if TOVANA_TEST_UNDER_ASAN
  GTEST_SKIP() << "not run under the address sanitizer: it hangs there with the descriptor limit lowered";
#endif
  ServerSettings s;
  s.acceptRetryDelay = 50ms;
  TestServer srv([](Request&, Response& res) { res.body = "ok"; }, s);
  std::string log;
  {
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    int highest = 0;
    for (int fd = 0; fd < 4096; fd++) {
      if (fcntl(fd, F_GETFD) != -1) highest = fd;
    }
    // Holes below the highest descriptor are filled first, so that exactly 24 stay free.
    std::vector<int> fillers;
    for (;;) {
      int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
      if (fd > highest) {
        close(fd);
        break;
      }
      fillers.push_back(fd);
    }
    rlimit low = saved;
    low.rlim_cur = static_cast<rlim_t>(highest + 1 + 24);
    ::testing::internal::CaptureStderr();
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    std::vector<std::unique_ptr<HttpConnection>> clients;
    for (int i = 0; i < 40; i++) {
      auto c = std::make_unique<HttpConnection>(srv.address());
      if (!c->connected()) break;
      clients.push_back(std::move(c));
    }
    std::this_thread::sleep_for(300ms);
    const size_t opened = clients.size();
    clients.clear();
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
    for (int fd : fillers) close(fd);
    std::this_thread::sleep_for(200ms);
    log = ::testing::internal::GetCapturedStderr();
    EXPECT_GT(opened, 0u);
  }
  EXPECT_NE(log.find("local service accepts no connection for a moment"), std::string::npos) << log;
  EXPECT_EQ(testing::httpRequest(srv.address(), "GET", "/after").body, "ok");
}
#endif

TEST(HttpServer, BodyIsReadOnDemandWithinItsLimit) {
  TestServer srv(
      [](Request& req, Response& res) {
        req.setBodyLimit(8);
        auto body = req.readAll();
        res.status = body.ok() ? 200 : 400;
        res.body = body.ok() ? *body : body.error().text();
      },
      ServerSettings{});
  HttpConnection c(srv.address());
  EXPECT_EQ(c.request("POST", "/", {{"Expect", "100-continue"}}, "12345678").body, "12345678");
  auto over = c.request("POST", "/", {}, "123456789");
  EXPECT_EQ(over.status, 400);
  EXPECT_EQ(over.body, "request body is too large");
}

}  // namespace
}  // namespace tovana::api
