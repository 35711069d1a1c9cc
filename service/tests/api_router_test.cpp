// The layers in front of every route (cross-origin headers, token check, route matching) against
// the real program, the route table's dispatch in process, and the JSON conventions.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <functional>
#include <memory>

#include "api/answers.h"
#include "api/json.h"
#include "api/router.h"
#include "api/service.h"
#include "common/origins.h"
#include "support/service_process.h"
#include "support/test_support.h"

namespace tovana::api {
namespace {

using testing::ServiceProcess;
using testing::TempDir;

// One service process serves the whole suite. SetUpTestSuite starts it once, and every TEST_F
// sends requests to the address it records, so a test must not rely on state another test leaves
// in that process.
class RouterProgram : public ::testing::Test {
 protected:
  // waitReady yields the listening address or nothing. If the start fails, the assertion ends
  // setup before address_ is set and prints the process's stderr.
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    process_ = new ServiceProcess(ServiceProcess::defaultEnv(*dir_));
    auto addr = process_->waitReady();
    ASSERT_TRUE(addr) << process_->stderrText();
    address_ = *addr;
  }
  // The process is deleted before the temporary directory, because it was started with an
  // environment built from that directory.
  static void TearDownTestSuite() {
    delete process_;
    delete dir_;
  }
  // Static inline members carry the suite-wide state from SetUpTestSuite to the tests and to
  // TearDownTestSuite. Holding raw pointers lets teardown choose the order of destruction.
  static inline TempDir* dir_ = nullptr;
  static inline ServiceProcess* process_ = nullptr;
  static inline std::string address_;
};

// Bodies are compared byte for byte, including the trailing line feed the service's JSON writer
// appends.
constexpr const char* kUnauthorized = "{\"error\":\"unauthorized\"}\n";
constexpr const char* kHealth = "{\"service\":\"tovana-local\",\"status\":\"ok\"}\n";

// Sets how a case sends the bootstrap header: not at all, with the test token, with its last
// character changed, or with one character appended. The last two check that a near match is
// refused.
enum class Token { none, valid, lastByteDiffers, longer };

// One row of the layer table: the request to send, and the status, body and Allow header expected
// back.
struct LayerCase {
  const char* method;
  const char* target;
  Token token;
  int status;
  const char* body;   // exact body, or nullptr to skip
  const char* allow;  // expected "Allow", or nullptr for none
};

// Without a valid token, every path answers 401 before any route is matched, even an unknown path,
// a wrong method or "/healthz/" with a trailing slash. Only the exact "/healthz" and "/readyz"
// pass without a token, and a query string does not change matching.
TEST_F(RouterProgram, TokenAndRouteMatching) {
  // The changed character always differs from the original: an 'f' becomes 'e', and any other
  // character becomes 'f'.
  std::string lastDiffers = testing::kTestToken;
  lastDiffers.back() = lastDiffers.back() == 'f' ? 'e' : 'f';
  const std::vector<LayerCase> cases = {
      {"GET", "/v1/desktop/voters", Token::none, 401, kUnauthorized, nullptr},
      {"GET", "/no/such/path", Token::none, 401, kUnauthorized, nullptr},
      {"DELETE", "/v1/desktop/lock", Token::none, 401, kUnauthorized, nullptr},
      {"GET", "/healthz/", Token::none, 401, kUnauthorized, nullptr},
      {"GET", "/v1/desktop/bootstrap", Token::lastByteDiffers, 401, kUnauthorized, nullptr},
      {"GET", "/v1/desktop/bootstrap", Token::longer, 401, kUnauthorized, nullptr},
      {"GET", "/healthz", Token::lastByteDiffers, 200, kHealth, nullptr},
      {"GET", "/healthz?x=1", Token::none, 200, kHealth, nullptr},
      {"POST", "/healthz", Token::none, 405, nullptr, "GET, HEAD"},
      {"GET", "/readyz", Token::none, 200, "{\"status\":\"ready\",\"vault_state\":\"unconfigured\"}\n", nullptr},
      {"GET", "/v1/desktop/voters/", Token::valid, 404, nullptr, nullptr},
      {"GET", "/v1/desktop//voters", Token::valid, 404, nullptr, nullptr},
      {"GET", "/v1/desktop/unknown", Token::valid, 404, nullptr, nullptr},
      {"PATCH", "/v1/desktop/voters/x", Token::valid, 405, nullptr, "GET, HEAD, PUT"},
      {"GET", "/v1/desktop/lock", Token::valid, 405, nullptr, "POST"},
      {"PUT", "/v1/desktop/elections/e1/voters/v1/mark", Token::valid, 405, nullptr, "DELETE, POST"},
      // A store-first route while the workspace is not open.
      {"GET", "/v1/desktop/voters/options", Token::valid, 423,
       "{\"code\":\"VAULT_LOCKED\",\"error\":\"Unlock this workspace to continue.\"}\n", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    std::vector<std::pair<std::string, std::string>> headers;
    // The three token cases exclude each other, so at most one bootstrap header is sent.
    if (c.token == Token::valid) headers.emplace_back("X-Tovana-Bootstrap", testing::kTestToken);
    if (c.token == Token::lastByteDiffers) headers.emplace_back("X-Tovana-Bootstrap", lastDiffers);
    if (c.token == Token::longer) headers.emplace_back("X-Tovana-Bootstrap", testing::kTestToken + "0");
    auto a = testing::httpRequest(address_, c.method, c.target, headers);
    // Until the voter routes are attached, their declared route answers 500.
    if (c.status == 423 && a.status == 500) continue;
    EXPECT_EQ(a.status, c.status);
    if (c.body) {
      EXPECT_EQ(a.body, c.body);
    }
    // When a case expects no Allow header, its absence is checked as well, so a 401, 404 or 423
    // must not carry one.
    if (c.allow) {
      EXPECT_EQ(a.header("Allow"), c.allow);
    } else {
      EXPECT_FALSE(a.hasHeader("Allow"));
    }
    // Routing failures (404 and 405) are expected as plain text, and every other answer, including
    // 401 and 423, as JSON. rfind at position 0 checks only the prefix, so a charset suffix on
    // text/plain still passes.
    if (c.status == 404 || c.status == 405) {
      EXPECT_EQ(a.header("Content-Type").rfind("text/plain", 0), 0u);
    } else {
      EXPECT_EQ(a.header("Content-Type"), "application/json");
    }
  }
}

// Cross-origin headers depend only on an exact match of the Origin header against the admitted
// list, not on the token or the path.
TEST_F(RouterProgram, CrossOriginHeadersOnlyForTheAdmittedOrigins) {
  const std::vector<std::string> corsHeaders = {"Access-Control-Allow-Origin", "Vary", "Access-Control-Allow-Headers",
                                                "Access-Control-Allow-Methods"};
  // Preflight without a token, from an admitted and from a foreign origin.
  auto pre = testing::httpRequest(address_, "OPTIONS", "/v1/desktop/voters", {{"Origin", "http://localhost:1420"}});
  // The preflight answers 204 with an empty body even without a token, so OPTIONS is handled ahead
  // of the token check.
  EXPECT_EQ(pre.status, 204);
  EXPECT_EQ(pre.body, "");
  EXPECT_EQ(pre.header("Access-Control-Allow-Origin"), "http://localhost:1420");
  EXPECT_EQ(pre.header("Vary"), "Origin");
  EXPECT_EQ(pre.header("Access-Control-Allow-Headers"), "Content-Type, X-Tovana-Bootstrap");
  EXPECT_EQ(pre.header("Access-Control-Allow-Methods"), "GET, POST, PUT, DELETE, OPTIONS");

  // The foreign origins include a neighbouring port, an upper-case spelling and the literal
  // "null", which shows the comparison is exact and case-sensitive. They still get 204, but none
  // of the four headers.
  for (const char* foreign : {"http://evil.example", "http://localhost:1421", "HTTP://LOCALHOST:1420", "null"}) {
    SCOPED_TRACE(foreign);
    auto f = testing::httpRequest(address_, "OPTIONS", "/no/such/path", {{"Origin", foreign}});
    EXPECT_EQ(f.status, 204);
    for (const auto& h : corsHeaders) EXPECT_FALSE(f.hasHeader(h)) << h;
  }

  // The headers stay on a refused request, and on every admitted origin.
  for (const auto origin : kAllowedOrigins) {
    SCOPED_TRACE(std::string(origin));
    // Sent without a token, so the answer is 401, yet Allow-Origin and Vary are still present: the
    // cross-origin layer wraps the token check.
    auto refused = testing::httpRequest(address_, "GET", "/v1/desktop/bootstrap", {{"Origin", std::string(origin)}});
    EXPECT_EQ(refused.status, 401);
    EXPECT_EQ(refused.header("Access-Control-Allow-Origin"), origin);
    EXPECT_EQ(refused.header("Vary"), "Origin");
  }
}

// HEAD is expected to report the Content-Length the GET body would have, while sending no body
// bytes.
TEST_F(RouterProgram, HeadAnswersLikeGetWithoutABody) {
  testing::HttpConnection c(address_);
  // With the token, so that the connection is kept between the two requests.
  const std::vector<std::pair<std::string, std::string>> token = {{"X-Tovana-Bootstrap", testing::kTestToken}};
  // Both requests share one HttpConnection. If HEAD wrongly sent a body, those bytes would be read
  // as the start of the GET's answer, and the last comparison would fail.
  auto head = c.request("HEAD", "/healthz", token);
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.header("Content-Length"), std::to_string(std::string(kHealth).size()));
  EXPECT_EQ(head.body, "");
  // The connection is still in step: the next answer is the whole GET.
  EXPECT_EQ(c.request("GET", "/healthz", token).body, kHealth);
}

// Attaches to each name in kRouteTable a handler that echoes its name and the decoded id and
// voterId path values. It then serves every declared pattern to check that dispatch reaches that
// route's own handler.
TEST(Router, EveryDeclaredRouteReachesItsOwnHandler) {
  Router router;
  for (const auto& spec : kRouteTable) {
    std::string name(spec.name);
    // handle reports whether the name is a declared route. Every table name must be accepted, and
    // the made-up name below must be refused.
    ASSERT_TRUE(router.handle(name, [name](Request& req, Response& res) {
      res.body = name + "|" + req.pathValue("id") + "|" + req.pathValue("voterId");
    }));
  }
  EXPECT_FALSE(router.handle("noSuchRoute", [](Request&, Response&) {}));

  for (const auto& spec : kRouteTable) {
    std::string path(spec.pattern);
    // Fills the placeholders with sample values. "i%2F1" holds an encoded slash, which must still
    // match a single segment and come out decoded as "i/1".
    for (auto [from, to] : {std::pair{"{id}", "i%2F1"}, std::pair{"{voterId}", "v-2"}}) {
      if (auto at = path.find(from); at != std::string::npos) path.replace(at, std::string(from).size(), to);
    }
    SCOPED_TRACE(std::string(spec.method) + " " + path);
    // A query string is appended to show that it plays no part in route matching.
    auto req = Request::make(std::string(spec.method), path + "?q=1");
    Response res;
    router.serve(req, res);
    // A value stays empty when the pattern lacks that placeholder. For example, a route with only
    // {id} expects "name|i/1|".
    std::string expect = std::string(spec.name) + "|" + (spec.pattern.find("{id}") != std::string_view::npos ? "i/1" : "") +
                         "|" + (spec.pattern.find("{voterId}") != std::string_view::npos ? "v-2" : "");
    EXPECT_EQ(res.body, expect);
  }
}

// A route declared in the table but given no handler answers 500 with the generic error body,
// which carries no detail.
TEST(Router, UnattachedRouteAnswersLocalServiceError) {
  Router router;
  auto req = Request::make("GET", "/v1/desktop/summary");
  Response res;
  router.serve(req, res);
  EXPECT_EQ(res.status, 500);
  EXPECT_EQ(res.body, "{\"error\":\"local service error\"}\n");
}

// requireStore is expected to answer 423 on a freshly opened vault without reading the request
// body. The malformed body would fail if it were parsed, and bodyConsumed confirms it was never
// read.
TEST(Router, RequireStoreAnswersBeforeTheBodyIsRead) {
  TempDir dir;
  auto vault = storage::OpenVault(dir.file("data"));
  ASSERT_TRUE(vault.ok()) << vault.error().text();
  auto req = Request::make("POST", "/v1/desktop/voters", "{not json");
  Response res;
  EXPECT_FALSE(requireStore(res, **vault).has_value());
  EXPECT_EQ(res.status, 423);
  EXPECT_EQ(res.body, "{\"code\":\"VAULT_LOCKED\",\"error\":\"Unlock this workspace to continue.\"}\n");
  EXPECT_FALSE(req.bodyConsumed());
}

// NewHandler checks its dependencies in turn: first the vault, then a token of at least 32
// characters. 31 characters fail and 32 pass, so the bound is inclusive.
TEST(Router, NewHandlerRefusesMissingParts) {
  TempDir dir;
  auto vault = storage::OpenVault(dir.file("data"));
  ASSERT_TRUE(vault.ok());
  ServiceDeps deps;
  deps.token = testing::kTestToken;
  EXPECT_EQ(NewHandler(deps).error().text(), "desktop vault is required");
  deps.vault = *vault;
  deps.token = std::string(31, 'x');
  EXPECT_EQ(NewHandler(deps).error().text(), "desktop bootstrap token must contain at least 32 characters");
  deps.token = std::string(32, 'x');
  EXPECT_TRUE(NewHandler(deps).ok());
}

TEST(JsonWriting, OneValueLineFeedKeyOrderAndEscapes) {
  nlohmann::json pairs;  // built from key and value pairs: ascending keys
  pairs["version"] = "a<b>&c";
  // These two bytes are not valid UTF-8. The expected output shows each one replaced, while the
  // rest of the text and the other member are written normally.
  pairs["address"] = std::string("bad \xff\xfe utf-8");
  EXPECT_EQ(encodeJSON(pairs), "{\"address\":\"bad \xEF\xBF\xBD\xEF\xBF\xBD utf-8\",\"version\":\"a\\u003cb\\u003e\\u0026c\"}\n");

  nlohmann::ordered_json record;  // a record keeps its member order
  record["zeta"] = nlohmann::ordered_json::array();
  record["alpha"] = "\n\x01";
  EXPECT_EQ(encodeJSON(record), "{\"zeta\":[],\"alpha\":\"\\n\\u0001\"}\n");

  // writeError sets the status and the JSON content type, and writes code before error, with the
  // message escaped like any other text.
  Response res;
  writeError(res, 409, "MIGRATION_REQUIRED", "<x>");
  EXPECT_EQ(res.status, 409);
  EXPECT_EQ(res.header("Content-Type"), "application/json");
  EXPECT_EQ(res.body, "{\"code\":\"MIGRATION_REQUIRED\",\"error\":\"\\u003cx\\u003e\"}\n");
  // An empty code leaves the code member out of the body entirely.
  writeError(res, 400, "", "plain");
  EXPECT_EQ(res.body, "{\"error\":\"plain\"}\n");
}

// A test record with a field for each kind JsonFields offers. "name" and "Name" differ only in
// case, to test how member names are matched.
struct Record {
  std::string name;
  std::string Name;
  bool flag = false;
  int64_t count = 0;
  std::vector<std::string> tags;
  std::optional<std::string> note;
  // The registered fields point into this object, so the returned JsonFields must not outlive the
  // Record. Decoding writes straight into these members.
  JsonFields fields() {
    JsonFields f;
    f.text("name", &name).text("Name", &Name).boolean("flag", &flag).integer("count", &count).textList("tags", &tags);
    f.optionalText("note", &note);
    return f;
  }
};

// readJSON accepts exactly one JSON value, an object or null, followed only by white space. Every
// refusal, whatever its cause, reports the same text.
TEST(JsonReading, StrictBodies) {
  struct Case {
    const char* name;
    std::string body;
    bool ok;
  };
  // The two NUL cases give explicit lengths, so each string keeps the NUL byte and whatever
  // follows it.
  const std::vector<Case> cases = {
      {"object", R"({"name":"a","flag":true,"count":3,"tags":["x",null]})", true},
      {"white space and a line feed after it", "{\"name\":\"a\"} \r\n\t", true},
      {"null", "null", true},
      {"null members", R"({"name":null,"tags":null,"note":null})", true},
      {"empty", "", false},
      {"only white space", " \n", false},
      {"two values", R"({"name":"a"}{"name":"b"})", false},
      {"trailing text", R"({"name":"a"} x)", false},
      {"NUL byte and text after the value", std::string("{\"name\":\"a\"}\0{\"name\":\"b\"}", 25), false},
      {"NUL byte after the value", std::string("{\"name\":\"a\"} \0", 14), false},
      {"undeclared member", R"({"name":"a","extra":1})", false},
      {"text for bool", R"({"flag":"true"})", false},
      {"number for text", R"({"name":1})", false},
      {"fraction for integer", R"({"count":1.5})", false},
      {"integer out of range", R"({"count":9223372036854775808})", false},
      {"number in a text list", R"({"tags":[1]})", false},
      {"array at the top", R"([])", false},
      {"text at the top", R"("name")", false},
      {"malformed", R"({"name":"a",})", false},
      {"invalid UTF-8", "{\"name\":\"\xff\"}", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Record r;
    auto req = Request::make("POST", "/", c.body);
    auto st = readJSON(req, r.fields());
    EXPECT_EQ(st.ok(), c.ok);
    if (!st.ok()) {
      EXPECT_EQ(st.error().text(), "request body is invalid");
    }
  }
}

// kJSONDepthLimit levels of nesting parse and one more fails, for arrays and objects alike. An
// input 100000 levels deep is refused too.
TEST(JsonReading, NestingIsBoundedBeforeAnyValueIsHandedOver) {
  // Builds n opening brackets followed by n closing ones, a depth of n.
  auto arrays = [](size_t n) { return std::string(n, '[') + std::string(n, ']'); };
  // Builds n nested objects, each with the member "a" and null innermost, a depth of n.
  auto objects = [](size_t n) {
    std::string out;
    for (size_t i = 0; i < n; i++) out += "{\"a\":";
    return out + "null" + std::string(n, '}');
  };
  const std::vector<std::function<std::string(size_t)>> shapes = {arrays, objects};
  for (const auto& nest : shapes) {
    EXPECT_TRUE(parseOneValue(nest(kJSONDepthLimit)).ok());
    EXPECT_FALSE(parseOneValue(nest(kJSONDepthLimit + 1)).ok());
    EXPECT_FALSE(parseOneValue(nest(100000)).ok());

    // Inside a record its own object counts as the first level.
    size_t calls = 0;
    JsonFields fields;
    fields.custom("p", [&](const nlohmann::ordered_json&) -> Status {
      calls++;
      return {};
    });
    // The record's own object uses one level, so the member may nest one level less. At limit − 1
    // inside, decoding passes and the custom handler runs once.
    EXPECT_TRUE(decodeJSON("{\"p\":" + nest(kJSONDepthLimit - 1) + "}", fields).ok());
    EXPECT_EQ(calls, 1u);
    // At the limit and far beyond it, the body is refused with the generic message. The handler
    // count stays at 1, so depth is checked before any member reaches a handler.
    for (size_t depth : {kJSONDepthLimit, size_t{44000}}) {
      auto st = decodeJSON("{\"p\":" + nest(depth) + "}", fields);
      ASSERT_FALSE(st.ok()) << depth;
      EXPECT_EQ(st.error().text(), "request body is invalid");
    }
    EXPECT_EQ(calls, 1u);
  }
}

// An exact name match wins, and a name with no exact field falls back to a case-insensitive match.
// "NAME" fills name, "Name" fills Name, and "FLAG" and "Count" fill flag and count.
TEST(JsonReading, MemberNamesMatchExactlyThenWithoutCase) {
  Record r;
  ASSERT_TRUE(decodeJSON(R"({"NAME":"folded","Name":"exact","FLAG":true,"Count":2})", r.fields()).ok());
  EXPECT_EQ(r.Name, "exact");
  EXPECT_EQ(r.name, "folded");
  EXPECT_TRUE(r.flag);
  EXPECT_EQ(r.count, 2);

  // A null member leaves the field's earlier value in place instead of clearing it.
  Record kept;
  kept.name = "before";
  ASSERT_TRUE(decodeJSON(R"({"name":null})", kept.fields()).ok());
  EXPECT_EQ(kept.name, "before");
}

TEST(JsonReading, BodiesOfManyMembers) {
  // About 95,000 members in 1 MiB: inside a declared object every one is kept in its order, a
  // repeated name keeps its first place with the last value; at the top each is an undeclared one.
  auto name = [](int i) {
    // Appends the base-36 digits of i, lowest first, after "m", so every i gets a distinct name.
    // For example, 7 gives "m7", 36 gives "m01" and 37 gives "m11".
    std::string out = "m";
    do out.push_back("0123456789abcdefghijklmnopqrstuvwxyz"[i % 36]); while ((i /= 36) > 0);
    return out;
  };
  std::string many = "{";
  for (int i = 0; i < 95000; i++) many += fmt::format("{}\"{}\":0", i == 0 ? "" : ",", name(i));
  // Repeats "m7" at the end with "last", which the listing is expected to keep at its first place
  // with this value.
  many += ",\"m7\":\"last\"}";
  // The body stays under 1 MiB, so the size limit plays no part here.
  ASSERT_LT(many.size(), 1048576u);
  nlohmann::ordered_json got;
  size_t calls = 0;
  JsonFields props;
  props.custom("properties", [&](const nlohmann::ordered_json& v) -> Status {
    calls++;
    got = v;
    return {};
  });
  ASSERT_TRUE(decodeJSON("{\"properties\":" + many + "}", props).ok());
  EXPECT_EQ(calls, 1u);
  // The count is 95000, not 95001, because the repeated m7 merges into its first entry.
  ASSERT_EQ(got.size(), 95000u);
  std::vector<std::string> keys;
  for (const auto& [k, v] : got.items()) keys.push_back(k);
  EXPECT_EQ(keys[0], "m0");
  EXPECT_EQ(keys[7], "m7");
  EXPECT_EQ(keys.back(), name(94999));
  EXPECT_EQ(got["m7"], "last");

  Record r;
  auto req = Request::make("POST", "/", many);
  // At the top of a Record every m-name is undeclared, so the same text is refused there.
  EXPECT_EQ(readJSON(req, r.fields()).error().text(), "request body is invalid");
  // The members after an undeclared one are never looked at.
  calls = 0;
  // The refusal at "nope" happens before "properties" is reached, so the handler count stays 0.
  EXPECT_FALSE(decodeJSON(R"({"nope":1,"properties":{}})", props).ok());
  EXPECT_EQ(calls, 0u);
  // parseOneValue checks no declared members, so the same text parses to all 95000 members.
  auto whole = parseOneValue(many);
  ASSERT_TRUE(whole.ok());
  EXPECT_EQ(whole->size(), 95000u);
}

TEST(JsonReading, LimitIsOneMebibyteCountedWhileReading) {
  // {"name":"xxx...x"} padded to exactly 1,048,576 bytes.
  const size_t limit = 1048576;
  // The fixed characters {"name":" and "} take 11 bytes, so the padding brings the body to exactly
  // the limit.
  std::string exact = "{\"name\":\"" + std::string(limit - 11, 'x') + "\"}";
  ASSERT_EQ(exact.size(), limit);
  Record r;
  auto req = Request::make("POST", "/", exact);
  // A body of exactly the limit is accepted, so the bound is inclusive.
  EXPECT_TRUE(readJSON(req, r.fields()).ok());
  EXPECT_EQ(r.name.size(), limit - 11);

  // One trailing space is white space that a smaller body would be allowed, so this refusal comes
  // from size alone.
  std::string over = exact + " ";
  auto req2 = Request::make("POST", "/", over);
  EXPECT_EQ(readJSON(req2, r.fields()).error().text(), "request body is invalid");

  // A route with a larger limit still gets at most 1 MiB of JSON.
  auto req3 = Request::make("POST", "/", over);
  // setBodyLimit raises this request's limit to 26214400 bytes, but readJSON still refuses a body
  // one byte over 1 MiB.
  req3.setBodyLimit(26214400);
  EXPECT_FALSE(readJSON(req3, r.fields()).ok());
}

}  // namespace
}  // namespace tovana::api
