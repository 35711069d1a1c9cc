// Hostile requests against the real program: every route without or with a wrong token, forged
// origins, malformed and oversized JSON bodies, broken uploads, odd queries, broken HTTP and slow
// or truncated requests. Each gets its own error answer, the program keeps serving and exits
// cleanly, nothing it holds changed (every table compared row by row), and no secret reached
// its log.
#ifdef _WIN32
#include <windows.h>
#else
#include <sys/stat.h>
#endif

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "reliability_support.h"

namespace tovana::reliability {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::HttpConnection;
using testing::kTestToken;

const std::string kInvalidPlain = "{\"error\":\"request body is invalid\"}\n";
std::string invalidWith(const std::string& code) {
  return "{\"code\":\"" + code + "\",\"error\":\"request body is invalid\"}\n";
}
// A member nested this deep is one level too many: the record's own object is the first.
constexpr size_t kDepthOver = 64;
const std::string kUploadRefused =
    "{\"code\":\"INVALID_IMPORT\",\"error\":\"The workbook could not be read or exceeds 25 MB.\"}\n";

// A route that reads a JSON body, the answer it gives to a body it refuses, and one of its
// declared text members (to send with a wrong type).
struct JsonRoute {
  std::string method, path, refusal, member;
};

// Bodies every JSON route must refuse, with what each shows.
std::vector<std::pair<std::string, std::string>> badBodies(const std::string& m) {
  const std::string q = "\"" + m + "\"";
  return {
      {"empty", ""},
      {"unterminated", "{"},
      {"bare word", "nul"},
      {"deep nesting", std::string(200000, '[') + std::string(200000, ']')},
      {"deep nesting in a member", "{" + q + ":" + std::string(100000, '[') + std::string(100000, ']') + "}"},
      {"two values", "{}{}"},
      {"trailing text", "{} x"},
      {"undeclared member", R"({"zz_undeclared":"x"})"},
      {"number for text", "{" + q + ":12345}"},
      {"array for text", "{" + q + ":[\"a\"]}"},
      {"object for text", "{" + q + ":{\"a\":1}}"},
      {"huge number", "{" + q + ":1e999999}"},
      {"huge integer", "{" + q + ":123456789012345678901234567890}"},
      {"invalid UTF-8", "{" + q + ":\"\xff\xfe\"}"},
      {"lone surrogate", "{" + q + ":\"\\ud800\"}"},
      {"NUL byte", std::string("{\0}", 3)},
      {"NUL byte and text after the value", std::string("{}\0{}", 5)},
      {"NUL byte after a whole body", "{" + q + ":\"a\"}" + std::string(1, '\0') + " x"},
      {"past 1 MiB", "{" + q + ":\"" + std::string(1048576, 'a') + "\"}"},
  };
}

// Every route that reads a JSON body; `v` and `e` are a voter's and an election's path.
std::vector<JsonRoute> jsonRoutes(const std::string& v, const std::string& e, const std::string& voter) {
  return {
      {"POST", "/v1/desktop/setup", kInvalidPlain, "organization"},
      {"POST", "/v1/desktop/unlock", invalidWith("INVALID_REQUEST"), "email"},
      {"POST", "/v1/desktop/migrate", invalidWith("INVALID_REQUEST"), "email"},
      {"POST", "/v1/desktop/backups", invalidWith("INVALID_BACKUP"), "destination"},
      {"POST", "/v1/desktop/restores/inspect", invalidWith("INVALID_BACKUP"), "source"},
      {"POST", "/v1/desktop/restores", invalidWith("INVALID_BACKUP"), "source"},
      {"POST", "/v1/desktop/profiles", kInvalidPlain, "name"},
      {"PUT", "/v1/desktop/profiles/active", kInvalidPlain, "profile_id"},
      {"PUT", "/v1/desktop/privacy", kInvalidPlain, "telemetry"},
      {"POST", "/v1/desktop/telemetry", kInvalidPlain, "name"},
      {"POST", "/v1/desktop/cloud/validate", kInvalidPlain, "cloud_url"},
      {"POST", "/v1/desktop/voters", invalidWith("INVALID_VOTER"), "firstName"},
      {"PUT", v, invalidWith("INVALID_VOTER"), "firstName"},
      {"POST", "/v1/desktop/elections", invalidWith("INVALID_ELECTION"), "name"},
      {"PUT", e + "/status", invalidWith("INVALID_ELECTION_STATUS"), "status"},
      {"DELETE", e + "/voters/" + voter + "/mark", invalidWith("CORRECTION_FAILED"), "reason"},
  };
}

// A workspace with one voter and one active election (so that routes with ids reach their
// bodies), set up by a program that has ended again.
struct Seeded {
  std::string voter, election, profile;
};
Seeded seedWorkspace(const TempDir& dir) {
  Seeded out;
  Service s(dir);
  EXPECT_TRUE(s.ready()) << s.process().stderrText();
  EXPECT_EQ(s.call("POST", "/v1/desktop/setup", setupBody()).status, 201);
  auto v = s.call("POST", "/v1/desktop/voters", R"({"regnum":"H-1","firstName":"Hana","lastName":"Hale"})");
  EXPECT_EQ(v.status, 201) << v.body;
  out.voter = json::parse(v.body).value("id", "");
  auto e = s.call("POST", "/v1/desktop/elections", R"({"name":"General","election_date":"2026-11-03"})");
  EXPECT_EQ(e.status, 201) << e.body;
  out.election = json::parse(e.body).value("id", "");
  EXPECT_EQ(s.call("PUT", "/v1/desktop/elections/" + out.election + "/status", R"({"status":"active"})").status, 200);
  out.profile = json::parse(s.call("GET", "/v1/desktop/bootstrap").body)["profiles"][0].value("id", "");
  EXPECT_EQ(s.stop(), 0);
  return out;
}

class HostileInput : public ::testing::Test {
 protected:
  testing::TempDir dir_;
};

bool headerAbsent(const HttpAnswer& a, const std::string& name) { return !a.hasHeader(name); }

// Sends raw bytes on a fresh connection; the answer, or status 0 when the connection just closed.
// Sends raw bytes on a fresh connection and reads one answer (status 0: the server closed it).
HttpAnswer raw(const std::string& addr, const std::string& bytes) {
  HttpConnection c(addr);
  if (!c.sendRaw(bytes)) return {};
  return c.readAnswer(false, 5s);
}

// Sends the start of a request and then stops sending (the peer's half of the connection is
// closed), as a client that goes away mid-upload. Returns the status line's code, 0 for none.
int cutShort(const std::string& addr, const std::string& bytes) {
  auto sock = testing::LoopbackSocket::connect(addr);
  if (!sock.valid()) return -1;
  sock.setReceiveTimeout(5s);
  (void)sock.sendAll(bytes);
  sock.shutdownWrite();
  std::string got;
  char buf[4096];
  for (;;) {
    const long r = sock.receive(buf, sizeof buf);
    if (r <= 0) break;
    got.append(buf, static_cast<size_t>(r));
  }
  if (got.rfind("HTTP/1.1 ", 0) != 0 || got.size() < 12) return 0;
  return std::stoi(got.substr(9, 3));
}

TEST_F(HostileInput, EveryRouteAnswersItsErrorServesOnAndWritesNothing) {
  const Seeded w = seedWorkspace(dir_);
  ASSERT_FALSE(HasFailure());
  const std::string &voter = w.voter, &election = w.election, &profile = w.profile;
  const auto before = dumpTables(dir_.file("data"));
  ASSERT_FALSE(before.empty());

  Service s(dir_);
  ASSERT_TRUE(s.ready()) << s.process().stderrText();
  ASSERT_EQ(s.call("POST", "/v1/desktop/unlock", unlockBody()).status, 200);
  const std::string& addr = s.addr();

  // Slow clients, started first and left hanging: they must neither block the others nor be
  // kept open past the header deadline.
  std::vector<std::unique_ptr<HttpConnection>> slow;
  for (int i = 0; i < 3; i++) {
    slow.push_back(std::make_unique<HttpConnection>(addr));
    ASSERT_TRUE(slow.back()->sendRaw("POST /v1/desktop/voters HTTP/1.1\r\nHost: x\r\nX-Tovana-Bootst"));
  }
  HttpConnection slowBody(addr);
  ASSERT_TRUE(slowBody.sendRaw("POST /v1/desktop/imports HTTP/1.1\r\nHost: x\r\nX-Tovana-Bootstrap: " + kTestToken +
                               "\r\nContent-Type: multipart/form-data; boundary=b\r\nContent-Length: 10000000\r\n\r\n--b\r\n"));
  const auto slowStart = std::chrono::steady_clock::now();

  const std::string v = "/v1/desktop/voters/" + voter;
  const std::string e = "/v1/desktop/elections/" + election;
  const std::vector<std::pair<std::string, std::string>> routes = {
      {"GET", "/v1/desktop/bootstrap"},
      {"POST", "/v1/desktop/setup"},
      {"POST", "/v1/desktop/unlock"},
      {"POST", "/v1/desktop/lock"},
      {"POST", "/v1/desktop/migrate"},
      {"POST", "/v1/desktop/backups"},
      {"POST", "/v1/desktop/restores/inspect"},
      {"POST", "/v1/desktop/restores"},
      {"GET", "/v1/desktop/profiles"},
      {"POST", "/v1/desktop/profiles"},
      {"POST", "/v1/desktop/profiles/" + profile + "/check"},
      {"DELETE", "/v1/desktop/profiles/" + profile},
      {"PUT", "/v1/desktop/profiles/active"},
      {"PUT", "/v1/desktop/privacy"},
      {"POST", "/v1/desktop/telemetry"},
      {"GET", "/v1/desktop/telemetry/status"},
      {"POST", "/v1/desktop/cloud/validate"},
      {"GET", "/v1/desktop/voters"},
      {"POST", "/v1/desktop/voters"},
      {"GET", "/v1/desktop/voters/options"},
      {"GET", v},
      {"PUT", v},
      {"GET", "/v1/desktop/voters/export.xlsx"},
      {"GET", "/v1/desktop/imports/template.xlsx"},
      {"GET", "/v1/desktop/imports"},
      {"POST", "/v1/desktop/imports"},
      {"GET", "/v1/desktop/imports/x"},
      {"GET", "/v1/desktop/summary"},
      {"GET", "/v1/desktop/elections"},
      {"POST", "/v1/desktop/elections"},
      {"PUT", e + "/status"},
      {"GET", e + "/turnout"},
      {"POST", e + "/voters/" + voter + "/mark"},
      {"DELETE", e + "/voters/" + voter + "/mark"},
      {"GET", "/v1/desktop/reports/summary"},
      {"GET", "/v1/desktop/reports/rows"},
      {"GET", "/v1/desktop/reports/export.xlsx"},
      {"GET", "/v1/desktop/audit"},
      {"GET", "/v1/desktop/no-such-route"},
  };

  // 1. The token: absent, wrong, a prefix, the right one plus a byte, a second header after a
  //    wrong first one. Cross-origin headers only ever for the pages' own origins.
  std::string wrong = kTestToken;
  wrong[17] = wrong[17] == 'a' ? 'b' : 'a';
  const std::vector<Headers> badTokens = {
      {},
      {{"X-Tovana-Bootstrap", ""}},
      {{"X-Tovana-Bootstrap", wrong}},
      {{"X-Tovana-Bootstrap", kTestToken.substr(0, 32)}},
      {{"X-Tovana-Bootstrap", kTestToken + "0"}},
      {{"X-Tovana-Bootstrap", wrong}, {"X-Tovana-Bootstrap", kTestToken}},
  };
  for (const auto& [method, path] : routes) {
    for (size_t i = 0; i < badTokens.size(); i++) {
      Headers h = badTokens[i];
      h.push_back({"Origin", "http://localhost:1420.evil.example"});
      auto a = testing::httpRequest(addr, method, path, h, "{}");
      EXPECT_EQ(a.status, 401) << method << " " << path << " token case " << i;
      EXPECT_EQ(a.body, "{\"error\":\"unauthorized\"}\n") << method << " " << path;
      EXPECT_TRUE(headerAbsent(a, "Access-Control-Allow-Origin")) << method << " " << path;
    }
  }
  for (const std::string origin : {"http://evil.example", "null", "HTTP://LOCALHOST:1420", "http://localhost:14200",
                                   "tovana://localhost.evil", "http://127.0.0.1:1420/"}) {
    auto a = s.call("GET", "/v1/desktop/summary", "", {{"Origin", origin}});
    EXPECT_EQ(a.status, 200) << origin;
    EXPECT_TRUE(headerAbsent(a, "Access-Control-Allow-Origin")) << origin;
    auto pre = testing::httpRequest(addr, "OPTIONS", "/v1/desktop/voters", {{"Origin", origin}});
    EXPECT_EQ(pre.status, 204) << origin;
    EXPECT_TRUE(headerAbsent(pre, "Access-Control-Allow-Origin")) << origin;
  }
  EXPECT_EQ(s.call("GET", "/v1/desktop/summary", "", {{"Origin", "http://localhost:1420"}})
                .header("Access-Control-Allow-Origin"),
            "http://localhost:1420");

  // 2. Bodies that every JSON route refuses before it touches the workspace.
  HttpConnection kept(addr);  // half the cases on one kept-alive connection
  int n = 0;
  for (const auto& r : jsonRoutes(v, e, voter)) {
    for (const auto& [what, body] : badBodies(r.member)) {
      Headers h = {{"X-Tovana-Bootstrap", kTestToken}, {"Content-Type", "application/json"},
                   {"Origin", "http://evil.example"}};
      HttpAnswer a = (n++ % 2 == 0 && body.size() < 100000) ? kept.request(r.method, r.path, h, body)
                                                             : testing::httpRequest(addr, r.method, r.path, h, body);
      EXPECT_EQ(a.status, 400) << r.method << " " << r.path << ": " << what;
      EXPECT_EQ(a.body, r.refusal) << r.method << " " << r.path << ": " << what;
      EXPECT_TRUE(headerAbsent(a, "Access-Control-Allow-Origin"));
    }
    // A body cut short: the peer sends part of it and goes away.
    const int cut = cutShort(addr, r.method + " " + r.path + " HTTP/1.1\r\nHost: x\r\nX-Tovana-Bootstrap: " +
                                         kTestToken + "\r\nContent-Length: 100\r\n\r\n{\"" + r.member + "\":\"abc");
    EXPECT_TRUE(cut == 0 || cut == 400) << r.path << " answered a cut body with " << cut;
  }

  // 3. Uploads that are not workbook forms.
  const std::string mp = "multipart/form-data; boundary=zz";
  auto upload = [&](const std::string& contentType, const std::string& body) {
    return s.call("POST", "/v1/desktop/imports", body, {{"Content-Type", contentType}});
  };
  EXPECT_EQ(upload("application/json", R"({"file":"x"})").body, kUploadRefused);
  EXPECT_EQ(upload("multipart/form-data", "--zz\r\n\r\nx\r\n--zz--\r\n").body, kUploadRefused);  // no boundary
  EXPECT_EQ(upload(mp, "--zz\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.xlsx\"\r\n\r\nPK").body,
            kUploadRefused);  // never closed
  EXPECT_EQ(upload(mp, "--zz\r\nContent-Disposition: form-data; name=\"mode\"\r\n\r\nmaster\r\n--zz--\r\n").body,
            "{\"code\":\"INVALID_IMPORT\",\"error\":\"Select an XLSX workbook.\"}\n");
  auto garbage = upload(mp, "--zz\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.xlsx\"\r\n\r\n" +
                                std::string(5000, '\x01') + "\r\n--zz--\r\n");
  EXPECT_EQ(garbage.status, 400);
  EXPECT_EQ(json::parse(garbage.body, nullptr, false).value("code", ""), "INVALID_IMPORT") << garbage.body;
  std::string big = "--zz\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.xlsx\"\r\n\r\n" +
                    std::string(27 * 1048576, 'P') + "\r\n--zz--\r\n";
  EXPECT_EQ(upload(mp, big).body, kUploadRefused);
  big.clear();
  big.shrink_to_fit();

  // 4. Queries and path values that must not reach past their checks.
  struct QueryCase {
    std::string target;
    int status;
    std::string body;  // exact when not empty
  };
  const std::vector<QueryCase> queries = {
      {"/v1/desktop/voters?page=99999999999999999999999&page_size=-99999999999999999999", 200, ""},
      {"/v1/desktop/voters?page=9223372036854775807&page_size=100", 200, ""},
      {"/v1/desktop/voters?q=%FF%FE%00%25&birth_month=99999999999999999999&birth_day=-1", 200, ""},
      {"/v1/desktop/voters?q=%27%20OR%201%3D1%20--&pa=%22", 200, ""},
      {"/v1/desktop/audit?page=9223372036854775807&page_size=9223372036854775807", 200, ""},
      {"/v1/desktop/audit?from=2026-13-01", 500, "{\"error\":\"local service error\"}\n"},
      {"/v1/desktop/reports/summary?type=%FF", 400,
       "{\"code\":\"INVALID_REPORT\",\"error\":\"report type is invalid\"}\n"},
      {"/v1/desktop/reports/rows?type=polling_area&page=-99999999999999999999&page_size=99999999999999999999", 200,
       ""},
      {"/v1/desktop/voters/%FF%00", 404, "{\"code\":\"VOTER_NOT_FOUND\",\"error\":\"Voter was not found.\"}\n"},
      {"/v1/desktop/imports/..%2F..%2Fetc%2Fpasswd", 404,
       "{\"code\":\"IMPORT_NOT_FOUND\",\"error\":\"import was not found\"}\n"},
      {"/v1/desktop/elections/%27%3B%20DROP%20TABLE%20voters%3B--/turnout", 400, ""},
  };
  for (const auto& c : queries) {
    auto a = s.call("GET", c.target);
    EXPECT_EQ(a.status, c.status) << c.target << " " << a.body;
    if (!c.body.empty()) {
      EXPECT_EQ(a.body, c.body) << c.target;
    }
    if (c.status == 200) {
      EXPECT_FALSE(json::parse(a.body, nullptr, false).is_discarded()) << c.target;
    }
  }
  // Files that are not backups, some of which never end or never open.
#ifdef _WIN32
  // A pipe that a reader would wait on for ever, a device and a system file.
  const std::string fifo = "\\\\.\\pipe\\tovana-hostile-" + std::to_string(GetCurrentProcessId());
  HANDLE pipe = CreateNamedPipeA(fifo.c_str(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE, PIPE_UNLIMITED_INSTANCES, 4096,
                                 4096, 0, nullptr);
  ASSERT_NE(pipe, INVALID_HANDLE_VALUE);
  const std::vector<std::string> sources = {"C:/windows/win.ini", "NUL", fifo, dir_.path(),
                                            dir_.file("missing.tovana-backup")};
#else
  const std::string fifo = dir_.file("fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::vector<std::string> sources = {"/etc/passwd", "/dev/zero", fifo, dir_.path(),
                                            dir_.file("missing.tovana-backup")};
#endif
  for (const std::string& source : sources) {
    for (const char* route : {"/v1/desktop/restores/inspect", "/v1/desktop/restores"}) {
      auto a = s.call("POST", route, json{{"source", source}, {"password", kPassword}, {"confirmed", true}}.dump());
      EXPECT_EQ(a.status, 400) << route << " " << source << ": " << a.body;
    }
  }
#ifdef _WIN32
  CloseHandle(pipe);
#endif

  // 5. Broken HTTP.
  const std::string auth = "X-Tovana-Bootstrap: " + kTestToken + "\r\n";
  const std::vector<std::string> broken = {
      "GARBAGE\r\n\r\n",
      "GET /v1/desktop/summary HTTP/1.1\r\nHost: x\r\n" + auth + "X-Big: " + std::string(70000, 'a') + "\r\n\r\n",
      "POST /v1/desktop/voters HTTP/1.1\r\nHost: x\r\n" + auth + "Content-Length: -1\r\n\r\n{}",
      "POST /v1/desktop/voters HTTP/1.1\r\nHost: x\r\n" + auth + "Content-Length: abc\r\n\r\n{}",
      "POST /v1/desktop/voters HTTP/1.1\r\nHost: x\r\n" + auth + "Content-Length: 99999999999999999999999\r\n\r\n{}",
      "POST /v1/desktop/voters HTTP/1.1\r\nHost: x\r\n" + auth + "Transfer-Encoding: chunked\r\n\r\nzz\r\n{}\r\n0\r\n\r\n",
      "POST /v1/desktop/voters HTTP/1.1\r\nHost: x\r\n" + auth +
          "Content-Length: 2\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n",
      "GET /v1/desktop/summary HTTP/1.1\r\nHost: x\r\nX-Tovana-Bootstrap: " + kTestToken.substr(0, 10) +
          std::string("\0", 1) + kTestToken.substr(11) + "\r\n\r\n",
  };
  for (size_t i = 0; i < broken.size(); i++) {
    auto a = raw(addr, broken[i]);
    EXPECT_TRUE(a.status == 0 || (a.status >= 400 && a.status < 500)) << "broken request " << i << ": " << a.status;
  }

  // The slow clients: the others were served meanwhile; the stalled headers are cut off.
  EXPECT_EQ(s.call("GET", "/v1/desktop/summary").status, 200);
  const auto waited = std::chrono::steady_clock::now() - slowStart;
  const auto left = std::max(std::chrono::milliseconds(500),
                             8000ms - std::chrono::duration_cast<std::chrono::milliseconds>(waited));
  for (auto& c : slow) EXPECT_TRUE(c->waitClosed(left));
  EXPECT_TRUE(slowBody.sendRaw("x"));  // still within the whole-request deadline: dropped now

  // Still serving, then a clean exit; nothing written, no secret in the log.
  EXPECT_EQ(testing::httpRequest(addr, "GET", "/healthz").status, 200);
  ASSERT_EQ(s.stop(), 0);
  const std::string log = s.process().stderrText();
  EXPECT_EQ(log.find(kPassword), std::string::npos);
  EXPECT_EQ(log.find(kTestToken), std::string::npos);
  const auto after = dumpTables(dir_.file("data"));
  for (const auto& [table, rows] : before) EXPECT_EQ(after.at(table), rows) << "table " << table << " changed";
}

TEST_F(HostileInput, DeepBodiesAreRefusedOnEveryRouteBeforeAnyConversion) {
  const Seeded w = seedWorkspace(dir_);  // analytics off: the body is still decoded and judged
  ASSERT_FALSE(HasFailure());
  const auto before = dumpTables(dir_.file("data"));
  Service s(dir_);
  ASSERT_TRUE(s.ready()) << s.process().stderrText();

  auto arrays = [](size_t n) { return std::string(n, '[') + std::string(n, ']'); };
  auto objects = [](size_t n) {
    std::string out;
    for (size_t i = 0; i < n; i++) out += "{\"a\":";
    return out + "1" + std::string(n, '}');
  };
  // A member's value nested `n` deep, the record's own object making it n + 1.
  struct Shape {
    std::string name;
    std::function<std::string(const std::string& member, size_t n)> body;
  };
  const std::vector<Shape> shapes = {
      {"arrays", [&](const std::string& m, size_t n) { return "{\"" + m + "\":" + arrays(n) + "}"; }},
      {"objects", [&](const std::string& m, size_t n) { return "{\"" + m + "\":" + objects(n) + "}"; }},
      // The free-form member: any value reaches the event rules, which need the contract's JSON.
      {"arrays in event properties",
       [&](const std::string&, size_t n) {
         return R"({"name":"cloud_offer_viewed","properties":{"feature":)" + arrays(n - 1) + "}}";
       }},
      {"objects as event properties",
       [&](const std::string&, size_t n) {
         return R"({"name":"cloud_offer_viewed","properties":)" + objects(n) + "}";
       }},
  };
  auto sendAll = [&](const std::vector<JsonRoute>& routes, const char* state) {
    for (const auto& r : routes) {
      for (const auto& shape : shapes) {
        const bool telemetry = r.path == "/v1/desktop/telemetry";
        if (shape.name.find("event") != std::string::npos && !telemetry) continue;
        for (size_t n : {kDepthOver, size_t{44000}}) {
          auto a = s.call(r.method, r.path, shape.body(r.member, n));
          EXPECT_EQ(a.status, 400) << state << " " << r.method << " " << r.path << ": " << shape.name << " " << n;
          EXPECT_EQ(a.body, r.refusal) << state << " " << r.path << ": " << shape.name << " " << n;
        }
      }
    }
  };
  const std::string v = "/v1/desktop/voters/" + w.voter;
  const std::string e = "/v1/desktop/elections/" + w.election;
  // Locked, then open: the routes that answer a locked workspace before reading take part once open.
  std::vector<JsonRoute> unguarded;
  for (const auto& r : jsonRoutes(v, e, w.voter)) {
    if (r.path.find("/profiles") == std::string::npos && r.path.find("/voters") == std::string::npos &&
        r.path.find("/elections") == std::string::npos) {
      unguarded.push_back(r);
    }
  }
  sendAll(unguarded, "locked");
  ASSERT_EQ(s.call("POST", "/v1/desktop/unlock", unlockBody()).status, 200);
  sendAll(jsonRoutes(v, e, w.voter), "open");

  // One level less is not refused for its depth: the event rules judge it.
  auto within = s.call("POST", "/v1/desktop/telemetry", shapes[2].body("", kDepthOver - 1));
  EXPECT_EQ(within.status, 400);
  EXPECT_EQ(within.body, "{\"error\":\"telemetry property \\\"feature\\\" has an invalid value\"}\n");

  EXPECT_EQ(testing::httpRequest(s.addr(), "GET", "/healthz").status, 200);
  ASSERT_EQ(s.stop(), 0) << s.process().stderrText();
  const auto after = dumpTables(dir_.file("data"));
  for (const auto& [table, rows] : before) EXPECT_EQ(after.at(table), rows) << "table " << table << " changed";
}

}  // namespace
}  // namespace tovana::reliability
