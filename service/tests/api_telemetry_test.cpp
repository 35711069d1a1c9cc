/*
 * Tests the telemetry path at three levels: the HTTP client that posts event batches to a relay,
 * the workspace queue and worker that store events and flush them, and the service program's
 * routes with its background delivery. RecordingRelay listens on the loopback interface, records
 * each request and answers with a configurable status, delay or silence, so a test can check both
 * what was sent and how each outcome is classified. TelemetryWorkspace shares one vault across its
 * tests and resets the preference and a clock offset before each, so a test can age queued events
 * by moving the vault's clock forward. ServiceProcess runs the service binary with its relay
 * endpoint set to a RecordingRelay, calls its routes through libcurl, and reads delivery outcomes
 * from the JSON lines the service writes to standard error.
 */
#include <curl/curl.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "api/telemetry_client.h"
#include "api/telemetry_queue.h"
#include "api/telemetry_worker.h"
#include "common/log.h"
#include "common/os.h"
#include "common/text.h"
#include "storage/setup.h"
#include "storage/vault.h"
#include "support/loopback_socket.h"
#include "support/service_process.h"
#include "support/test_support.h"

namespace tovana::api {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// A relay on 127.0.0.1 that records every request and answers as told: a status (with optional
// extra header lines and body), after an optional delay, or never.
class RecordingRelay {
 public:
  // One request as the relay parsed it; header names are lower-cased, and a repeated header keeps
  // only its last value because the map entry is overwritten.
  struct Request {
    std::string method;
    std::string target;
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;
  };

  // The socket listens before the thread starts, so port() and url() are valid as soon as
  // construction ends. If listening fails, the constructor throws and no thread is started.
  RecordingRelay() {
    listener_ = testing::LoopbackSocket::listen();
    if (!listener_.valid()) throw std::runtime_error("relay cannot listen");
    port_ = listener_.port();
    thread_ = std::thread([this] { serve(); });
  }

  // The serving thread polls stop_ in 20 ms slices, so join returns once any request in progress
  // has finished its wait.
  ~RecordingRelay() {
    stop_ = true;
    thread_.join();
  }

  // The client tests expect this path back as the request target.
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/v1/events"; }
  int port() const { return port_; }

  // Settings are read under mu_ only after a request has been fully received, so they apply to
  // every request that completes after this call. extra is spliced in just before the blank line,
  // so it must be whole header lines that each end in CRLF.
  void answer(int status, std::string extra = "", std::string body = "", std::chrono::milliseconds delay = 0ms) {
    std::lock_guard<std::mutex> lock(mu_);
    status_ = status;
    extra_ = std::move(extra);
    body_ = std::move(body);
    delay_ = delay;
  }
  // Status 0 means the relay keeps the connection open for up to 10 s and then closes it without
  // sending any reply.
  void silent() { answer(0); }
  // While held, requests are read and recorded but answered only after release().
  void hold() { held_ = true; }
  // held_ is atomic because handle() reads it on the serving thread while the test thread sets and
  // clears it.
  void release() { held_ = false; }

  // Returns a copy made under the lock, so the caller can iterate it while the serving thread goes
  // on appending.
  std::vector<Request> requests() {
    std::lock_guard<std::mutex> lock(mu_);
    return requests_;
  }

 private:
  // Waits for the socket to become readable, giving up when the relay stops or `until` passes.
  bool readable(const testing::LoopbackSocket& s, std::chrono::steady_clock::time_point until) {
    // Short slices let a stop request end the wait within about 20 ms, even when the deadline is
    // far away.
    while (!stop_ && std::chrono::steady_clock::now() < until) {
      if (s.waitReadable(20ms)) return true;
    }
    return false;
  }

  // Connections are handled one at a time on this thread, so a slow, held or silent answer delays
  // every later connection until it ends.
  void serve() {
    while (!stop_) {
      // The one-hour deadline only bounds a single wait; in practice this returns only once stop_
      // is set.
      if (!readable(listener_, std::chrono::steady_clock::now() + 1h)) return;
      auto c = listener_.accept();
      if (c.valid()) handle(c);
    }
  }

  // Reads until the header block and Content-Length bytes of body have arrived, all within 10 s.
  // If the client closes, errors or runs out the time first, the request is dropped without being
  // recorded or answered.
  void handle(const testing::LoopbackSocket& c) {
    std::string data;
    char buf[8192];
    size_t headerEnd = std::string::npos;
    size_t want = 0;
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (true) {
      if (headerEnd == std::string::npos) {
        // The search restarts from the beginning each time, so a CRLFCRLF split across two reads
        // is still found.
        headerEnd = data.find("\r\n\r\n");
        if (headerEnd != std::string::npos) {
          const std::string lower = asciiLower(data.substr(0, headerEnd));
          const size_t at = lower.find("content-length:");
          // want is the total number of bytes in the request, counting the blank line. For
          // example, headers ending at offset 150 with "Content-Length: 42" give 150 + 4 + 42 =
          // 196. stoul skips the space after the colon; with no length header the body is taken to
          // be empty.
          want = headerEnd + 4 + (at == std::string::npos ? 0 : std::stoul(lower.substr(at + 15)));
        }
      }
      if (headerEnd != std::string::npos && data.size() >= want) break;
      if (!readable(c, until)) return;
      const long n = c.receive(buf, sizeof buf);
      // Zero means the peer closed and a negative value means an error; either one abandons the
      // request.
      if (n <= 0) return;
      data.append(buf, static_cast<size_t>(n));
    }
    Request r;
    // Bytes beyond want, such as a pipelined second request, are ignored.
    r.body = data.substr(headerEnd + 4, want - headerEnd - 4);
    const std::string head = data.substr(0, headerEnd);
    size_t lineEnd = head.find("\r\n");
    // For "POST /v1/events HTTP/1.1", the method is the text before the first space and the target
    // is the text between the first and last spaces.
    const std::string first = head.substr(0, lineEnd);
    r.method = first.substr(0, first.find(' '));
    r.target = first.substr(first.find(' ') + 1, first.rfind(' ') - first.find(' ') - 1);
    // Starts after the request line. Each pass takes the next CRLF-delimited line, and the last
    // line runs to the end of the header block.
    while (lineEnd != std::string::npos) {
      const size_t start = lineEnd + 2;
      lineEnd = head.find("\r\n", start);
      const std::string line = head.substr(start, lineEnd == std::string::npos ? std::string::npos : lineEnd - start);
      const size_t colon = line.find(':');
      // Lines without a colon cannot be headers and are skipped.
      if (colon == std::string::npos) continue;
      r.headers[asciiLower(line.substr(0, colon))] = trim(line.substr(colon + 1));
    }
    int status;
    std::string extra, body;
    std::chrono::milliseconds delay;
    {
      std::lock_guard<std::mutex> lock(mu_);
      requests_.push_back(r);
      status = status_;
      extra = extra_;
      body = body_;
      delay = delay_;
    }
    // Silent, slow or held: keep the connection until the client gives up (or the wait ends).
    const auto hold = std::chrono::steady_clock::now() + (status == 0 ? 10s : delay);
    // Waits until the delay has passed, and also for as long as the relay is held. The deadline is
    // 10 s when the relay is silent. Incoming bytes are discarded, and a clean close by the client
    // ends the wait at once.
    while (std::chrono::steady_clock::now() < hold || (held_ && !stop_)) {
      if (readable(c, hold) && c.receive(buf, sizeof buf) == 0) return;  // client closed
    }
    // A silent relay closes the connection without any status line.
    if (status == 0) return;
    // The reason phrase never varies, and Content-Length matches the body so the client knows how
    // much to read. Every reply also closes the connection, so each request arrives on a new one.
    const std::string answer = "HTTP/1.1 " + std::to_string(status) + " Relay\r\nContent-Length: " +
                               std::to_string(body.size()) + "\r\nConnection: close\r\n" + extra + "\r\n" + body;
    (void)c.sendAll(answer);
  }

  testing::LoopbackSocket listener_;
  int port_ = 0;
  // Shared between the destructor and the serving thread, which polls it in every wait.
  std::atomic<bool> stop_{false};
  std::atomic<bool> held_{false};
  std::thread thread_;
  std::mutex mu_;
  // The defaults answer 202 at once with an empty body, which the client counts as delivered.
  int status_ = 202;
  std::string extra_, body_;
  std::chrono::milliseconds delay_{0};
  std::vector<Request> requests_;
};

// Builds n identical copies of an event that passes validation.
std::vector<Event> opened(size_t n) { return std::vector<Event>(n, Event{"workspace_opened", {{"mode", "local"}}}); }

// A timeout of 0 ms leaves the client on its default, which MetadataAndTimeout expects to be 5000
// ms. EXPECT is used because the helper must return a value, so a failure yields nullptr.
std::shared_ptr<TelemetryClient> clientFor(const std::string& url, std::chrono::milliseconds timeout = 0ms) {
  auto c = NewTelemetryClient(url, "0.4.0", "linux", TelemetryHttpClient{timeout});
  EXPECT_TRUE(c.ok()) << (c.ok() ? "" : c.error().text());
  return c.ok() ? *c : nullptr;
}

// Returns "ok" on success, the delivery code when the error has one, and otherwise the full error
// text, so an unexpected failure shows its message in the assertion.
std::string codeOf(const Status& s) { return s.ok() ? "ok" : telemetryDeliveryCode(s.error()).value_or(s.error().text()); }

// By this table, HTTPS is accepted for any host, but plain HTTP only for loopback hosts: localhost
// in any case, 127.x.y.z, [::1] and the IPv4-mapped loopback address. A scheme-relative URL or a
// non-HTTP scheme fails the HTTPS rule. Credentials, a query, a fragment, a missing scheme or
// host, or a space in the host make the URL invalid.
TEST(TelemetryClient, EndpointRules) {
  const std::string https = "telemetry endpoint must use HTTPS";
  const std::string invalid = "telemetry endpoint is invalid";
  const std::pair<std::string, std::string> cases[] = {
      {"https://relay.example/v1/events", ""},
      {"  https://relay.example/v1/events\n", ""},
      {"HTTPS://relay.example:8443/v1/events", ""},
      {"http://localhost/v1/events", ""},
      {"http://LocalHost:8080/v1/events", ""},
      {"http://127.0.0.1/v1/events", ""},
      {"http://127.200.3.4:9/", ""},
      {"http://[::1]/v1/events", ""},
      {"http://[::1]:4000/v1/events", ""},
      {"http://[::ffff:127.0.0.1]:4000/", ""},
      {"http://relay.example/v1/events", https},
      {"http://10.0.0.1/v1/events", https},
      {"http://128.0.0.1/", https},
      {"http://[::2]/", https},
      {"http://localhost.example/", https},
      {"ftp://localhost/", https},
      {"//relay.example/v1/events", https},
      {"https://user@relay.example/v1/events", invalid},
      {"http://user:pw@localhost/v1/events", invalid},
      {"https://relay.example/v1/events?x=1", invalid},
      {"https://relay.example/v1/events#top", invalid},
      {"relay.example/v1/events", invalid},
      {"https:///v1/events", invalid},
      {"", invalid},
      {"https://exa mple/", invalid},
  };
  // An empty expected text means the endpoint is accepted.
  for (const auto& [endpoint, want] : cases) {
    auto c = NewTelemetryClient(endpoint, "0.4.0", "windows", std::nullopt);
    EXPECT_EQ(c.ok() ? "" : c.error().text(), want) << endpoint;
  }
  // Whitespace around the endpoint is stripped, and endpoint() returns the stripped form.
  auto trimmed = NewTelemetryClient(" https://relay.example/v1/events\t", "0.4.0", "windows", std::nullopt);
  ASSERT_TRUE(trimmed.ok());
  EXPECT_EQ((*trimmed)->endpoint(), "https://relay.example/v1/events");
}

TEST(TelemetryClient, MetadataAndTimeout) {
  // Expected to be rejected: a platform outside the known set, a known platform in the wrong case,
  // and a version with a leading "v".
  for (auto [version, platform] : {std::pair{"0.4.0", "plan9"}, {"0.4.0", "Linux"}, {"v0.4.0", "linux"}}) {
    auto c = NewTelemetryClient("https://relay.example/", version, platform, std::nullopt);
    ASSERT_FALSE(c.ok());
    EXPECT_EQ(c.error().text(), "telemetry client metadata is invalid");
  }
  // No timeout, zero, a negative value or 30000 ms all fall back to 5000 ms; only the in-range
  // 2000 ms is kept as given.
  const std::pair<std::optional<TelemetryHttpClient>, std::chrono::milliseconds> timeouts[] = {
      {std::nullopt, 5000ms}, {TelemetryHttpClient{0ms}, 5000ms}, {TelemetryHttpClient{2000ms}, 2000ms},
      {TelemetryHttpClient{30000ms}, 5000ms}, {TelemetryHttpClient{-1ms}, 5000ms}};
  for (const auto& [given, want] : timeouts) {
    auto c = NewTelemetryClient("https://relay.example/", "0.4.0", "darwin", given);
    ASSERT_TRUE(c.ok());
    EXPECT_EQ((*c)->timeout(), want);
  }
  // Only exact loopback spellings count: the shortened "127.1" and a zone-suffixed "::1" are
  // rejected.
  EXPECT_TRUE(isLoopbackHost("LOCALHOST"));
  EXPECT_FALSE(isLoopbackHost("127.1"));
  EXPECT_FALSE(isLoopbackHost("::1%lo"));
}

// Checks the exact wire format: a compact body with keys in a fixed order, event properties sorted
// by key (action before feature), and exactly four headers.
TEST(TelemetryClient, SendsOneBatchAsTheRelayExpects) {
  RecordingRelay relay;
  auto client = clientFor(relay.url());
  std::vector<Event> events = {{"cloud_cta_clicked", {{"feature", "managed_ai"}, {"action", "connect"}}},
                               {"workspace_opened", {{"mode", "cloud"}}}};
  ASSERT_EQ(codeOf(client->Send(Context::background(), events)), "ok");
  auto reqs = relay.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].target, "/v1/events");
  EXPECT_EQ(reqs[0].body,
            R"({"schema_version":1,"app_version":"0.4.0","platform":"linux","events":[)"
            R"({"name":"cloud_cta_clicked","properties":{"action":"connect","feature":"managed_ai"}},)"
            R"({"name":"workspace_opened","properties":{"mode":"cloud"}}]})");
  std::map<std::string, std::string> want = {{"host", "127.0.0.1:" + std::to_string(relay.port())},
                                             {"content-type", "application/json"},
                                             {"user-agent", "Tovana-Desktop/0.4.0"},
                                             {"content-length", std::to_string(reqs[0].body.size())}};
  EXPECT_EQ(reqs[0].headers, want);

  // A long acknowledgement is read only in part and still counts.
  relay.answer(202, "", std::string(100000, 'x'));
  EXPECT_EQ(codeOf(client->Send(Context::background(), opened(1))), "ok");
}

// An empty batch, a batch of more than 20 events, or an event with a disallowed property value is
// rejected before any connection is made.
TEST(TelemetryClient, RefusesBadBatchesWithoutARequest) {
  RecordingRelay relay;
  auto client = clientFor(relay.url());
  EXPECT_EQ(codeOf(client->Send(Context::background(), {})), "invalid_batch");
  EXPECT_EQ(codeOf(client->Send(Context::background(), opened(21))), "invalid_batch");
  auto bad = opened(3);
  bad[1].properties["mode"] = "elsewhere";
  EXPECT_EQ(codeOf(client->Send(Context::background(), bad)), "invalid_event");
  EXPECT_TRUE(relay.requests().empty());
  // The delivery code is carried inside the error text after a fixed prefix.
  EXPECT_EQ(client->Send(Context::background(), {}).error().text(), "telemetry delivery failed: invalid_batch");
}

// Only 202 counts as delivery: other 2xx codes and 5xx give relay_status. A redirect gives offline
// and is not followed. An answer slower than the 400 ms client timeout, or no answer at all, gives
// timeout.
TEST(TelemetryClient, RelayAnswersAndFailures) {
  RecordingRelay relay;
  auto client = clientFor(relay.url(), 400ms);
  struct {
    int status;
    std::string extra;
    std::chrono::milliseconds delay;
    std::string want;
  } cases[] = {
      {200, "", 0ms, "relay_status"},
      {204, "", 0ms, "relay_status"},
      {500, "", 0ms, "relay_status"},
      {302, "Location: http://127.0.0.1:1/elsewhere\r\n", 0ms, "offline"},
      {307, "Location: /v1/other\r\n", 0ms, "offline"},
      {202, "", 100ms, "ok"},
      {202, "", 1500ms, "timeout"},
      {0, "", 0ms, "timeout"},
  };
  // Each case blocks until the client finishes. After a timeout the client closes the connection,
  // which ends the relay's wait, so the next case gets a free relay.
  for (const auto& c : cases) {
    relay.answer(c.status, c.extra, "", c.delay);
    EXPECT_EQ(codeOf(client->Send(Context::background(), opened(1))), c.want) << c.status << " after " << c.delay.count();
  }
  // Every request went to the relay itself: redirects are never followed.
  EXPECT_EQ(relay.requests().size(), std::size(cases));
}

// A context deadline is reported as timeout, but a cancellation is reported as offline, the same
// code a refused connection gets.
TEST(TelemetryClient, ContextEndsTheExchange) {
  RecordingRelay relay;
  relay.silent();
  auto client = clientFor(relay.url());
  EXPECT_EQ(codeOf(client->Send(Context::background().withTimeout(300ms), opened(1))), "timeout");

  const Context cancelled = Context::background().withCancel();
  std::thread canceller([&] {
    std::this_thread::sleep_for(200ms);
    cancelled.cancel();
  });
  // The sender cancels 200 ms in, while the silent relay is still holding the connection.
  EXPECT_EQ(codeOf(client->Send(cancelled, opened(1))), "offline");
  canceller.join();

  // Nothing listens on this port any more.
  int port;
  {
    // The relay exists only in this block so its port can be reused after it is destroyed.
    RecordingRelay gone;
    port = gone.port();
  }
  auto closed = clientFor("http://127.0.0.1:" + std::to_string(port) + "/v1/events");
  EXPECT_EQ(codeOf(closed->Send(Context::background(), opened(1))), "offline");
}

// One workspace, set up once for the suite (key derivation is slow); every test starts from an
// empty queue with analytics enabled and the clock at real time.
class TelemetryWorkspace : public ::testing::Test {
 protected:
  // Runs once for the whole suite. The vault's clock is the system time plus offset_, so advance()
  // moves time forward for every vault operation, including expiry checks made on worker threads.
  // Setup turns analytics on.
  static void SetUpTestSuite() {
    dir_ = new testing::TempDir();
    auto v = storage::OpenVault(dir_->path());
    ASSERT_TRUE(v.ok()) << v.error().text();
    vault_ = *v;
    vault_->setClock([] { return systemNow() + std::chrono::nanoseconds(offset_.load()); });
    storage::SetupRequest r;
    r.idempotencyKey = "telemetry-suite";
    r.organization = "County Board";
    r.workspaceName = "Main";
    r.scopeType = "division";
    r.scopeName = "North";
    r.adminName = "Ada Admin";
    r.adminEmail = "ada@example.org";
    r.adminPassword = kPassword;
    r.telemetry = "enabled";
    auto setup = vault_->Setup(Context::background(), r);
    ASSERT_TRUE(setup.ok()) << setup.error().text();
  }
  // The vault is closed before the directory that holds its files is deleted.
  static void TearDownTestSuite() {
    (void)vault_->Close();
    vault_.reset();
    delete dir_;
  }
  // Turning analytics off and on again empties the queue (QueueFollowsThePreference relies on
  // this), so each test starts with nothing queued. Resetting offset_ undoes any advance from the
  // test before. The state check catches a test that left the workspace locked.
  void SetUp() override {
    offset_ = 0;
    ASSERT_EQ(vault_->State(), "unlocked");
    ASSERT_TRUE(SetTelemetryPreference(ctx_, *vault_, "disabled").ok());
    ASSERT_TRUE(SetTelemetryPreference(ctx_, *vault_, "enabled").ok());
  }

  // The offset is kept as a count of nanoseconds in an atomic, because the clock lambda may read
  // it on another thread.
  static void advance(std::chrono::nanoseconds d) { offset_ += d.count(); }
  // Returns -1 when the status cannot be read, so the count mismatch shows next to the logged
  // error.
  static int64_t queued() {
    auto s = GetTelemetryStatus(Context::background(), *vault_);
    EXPECT_TRUE(s.ok()) << s.error().text();
    return s.ok() ? s->queued : -1;
  }
  // Fails unless each call both succeeds and reports that it actually queued the event, not just
  // accepted it with analytics off.
  static void queue(size_t n, const std::string& mode = "local") {
    for (size_t i = 0; i < n; ++i) {
      auto q = QueueTelemetry(Context::background(), *vault_, "workspace_opened", {{"mode", mode}});
      ASSERT_TRUE(q.ok() && *q) << (q.ok() ? "not queued" : q.error().text());
      advance(1ms);  // distinct creation times keep the order visible
    }
  }
  // Dereferences without a check, so it must only be called while the workspace is unlocked.
  static storage::StorePtr store() { return *vault_->RequireStore(); }
  // Locks and unlocks again with the suite's credentials, so the store is reopened from what was
  // saved.
  static void relock() {
    ASSERT_TRUE(vault_->Lock().ok());
    auto u = vault_->Unlock(Context::background(), "ada@example.org", kPassword);
    ASSERT_TRUE(u.ok()) << u.error().text();
  }

  static constexpr const char* kPassword = "correct horse battery";
  static inline testing::TempDir* dir_ = nullptr;
  static inline storage::VaultPtr vault_;
  static inline std::atomic<int64_t> offset_{0};
  Context ctx_ = Context::background();
};

// With analytics off, queueing succeeds but returns false. An invalid property is still reported
// as an error first, because validation runs before the preference check.
TEST_F(TelemetryWorkspace, QueueFollowsThePreference) {
  ASSERT_TRUE(SetTelemetryPreference(ctx_, *vault_, "disabled").ok());
  auto q = QueueTelemetry(ctx_, *vault_, "workspace_opened", {{"mode", "local"}});
  ASSERT_TRUE(q.ok());
  EXPECT_FALSE(*q);
  // Validation comes before the preference.
  q = QueueTelemetry(ctx_, *vault_, "workspace_opened", {{"mode", 1}});
  ASSERT_FALSE(q.ok());
  EXPECT_EQ(q.error().text(), R"(telemetry property "mode" has an invalid value)");
  EXPECT_EQ(queued(), 0);

  ASSERT_TRUE(SetTelemetryPreference(ctx_, *vault_, "enabled").ok());
  q = QueueTelemetry(ctx_, *vault_, "cloud_cta_clicked", {{"feature", "offsite_recovery"}, {"action", "contact"}});
  ASSERT_TRUE(q.ok() && *q);
  auto boot = vault_->Bootstrap(ctx_);
  ASSERT_TRUE(boot.ok());
  // Reads the one stored row directly, to check the installation id, the properties JSON with keys
  // sorted, the status, and an expiry exactly 30 days after creation.
  auto row = store()->withConn(ctx_, [](storage::Conn& c) -> Result<std::vector<std::string>> {
    TOVANA_ASSIGN(auto st, c.prepare("SELECT installation_id, name, properties_json, status, created_at, expires_at "
                                     "FROM telemetry_events"));
    TOVANA_ASSIGN(bool has, st.step());
    if (!has) return Error("no row");
    std::vector<std::string> out;
    for (int i = 0; i < 6; ++i) out.push_back(st.text(i));
    return out;
  });
  ASSERT_TRUE(row.ok()) << row.error().text();
  EXPECT_EQ((*row)[0], boot->installationID);
  EXPECT_EQ((*row)[1], "cloud_cta_clicked");
  EXPECT_EQ((*row)[2], R"({"action":"contact","feature":"offsite_recovery"})");
  EXPECT_EQ((*row)[3], "queued");
  auto created = parseTimestamp((*row)[4]);
  ASSERT_TRUE(created.has_value());
  EXPECT_EQ((*row)[5], formatTimestamp(*created + std::chrono::seconds(2592000)));
  EXPECT_EQ(queued(), 1);

  // Switching off empties the queue; switching back does not bring anything back.
  ASSERT_TRUE(SetTelemetryPreference(ctx_, *vault_, "disabled").ok());
  EXPECT_EQ(queued(), 0);
  ASSERT_TRUE(SetTelemetryPreference(ctx_, *vault_, "enabled").ok());
  EXPECT_EQ(queued(), 0);
  // Only the exact lowercase words are accepted. "undecided" is a stored state (see
  // FlushSendsNothingUnlessEnabled) but cannot be set through this call.
  for (const char* bad : {"undecided", "", "Enabled"}) {
    auto s = SetTelemetryPreference(ctx_, *vault_, bad);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().text(), "telemetry preference must be enabled or disabled");
  }
  auto status = GetTelemetryStatus(ctx_, *vault_);
  ASSERT_TRUE(status.ok());
  // toJSON writes preference first and then the count.
  EXPECT_EQ(toJSON(*status).dump(), R"({"preference":"enabled","queued":0})");
}

// The queue holds at most 1000 events. 999 preloaded rows plus one queued event makes 1000; the
// next queued event evicts the oldest row, old-0000, so old-0001 becomes the oldest.
TEST_F(TelemetryWorkspace, QueueKeepsTheNewestThousand) {
  // 999 rows written directly (one transaction), then two through the queue.
  auto filled = store()->transaction(ctx_, [](storage::Conn& c) -> Status {
    for (int i = 0; i < 999; ++i) {
      // The ids are old-0000 to old-0998, with creation times a ten-thousandth of a second apart
      // in 2000, older than anything queue() adds. An expiry in 9999 keeps them from ever
      // expiring.
      TOVANA_TRY(c.run("INSERT INTO telemetry_events(id, installation_id, name, properties_json, status, created_at, "
                       "expires_at) SELECT ?, id, 'workspace_opened', '{\"mode\":\"local\"}', 'queued', ?, "
                       "'9999-01-01T00:00:00Z' FROM installations",
                       fmt::format("old-{:04}", i), fmt::format("2000-01-01T00:00:00.{:04}Z", i + 1)));
    }
    return {};
  });
  ASSERT_TRUE(filled.ok()) << filled.error().text();
  queue(1);
  EXPECT_EQ(queued(), 1000);
  queue(1);
  EXPECT_EQ(queued(), 1000);
  // Ordering by id after created_at makes the result deterministic if two timestamps are equal.
  auto oldest = store()->withConn(ctx_, [](storage::Conn& c) -> Result<std::string> {
    TOVANA_ASSIGN(auto st, c.prepare("SELECT id FROM telemetry_events ORDER BY created_at, id LIMIT 1"));
    TOVANA_ASSIGN(bool has, st.step());
    return has ? st.text(0) : std::string();
  });
  ASSERT_TRUE(oldest.ok());
  EXPECT_EQ(*oldest, "old-0001");
}

// Trace: two local events at about 0, the cloud event at 24 h, then the clock moves to 30 d − 1 h
// and all three are alive. At 30 d + 1 h the first two have expired. A local event is queued at
// that time, and at 30 d + 25 h the cloud event (which expires at 30 d + 24 h) has gone too, so
// only that local event is sent.
TEST_F(TelemetryWorkspace, ExpiredEventsAreDroppedBeforeCountingOrSending) {
  queue(2);
  advance(24h);
  queue(1, "cloud");
  advance(std::chrono::seconds(2592000) - 25h);
  EXPECT_EQ(queued(), 3);
  advance(2h);  // the first two are now past their 30 days
  EXPECT_EQ(queued(), 1);

  queue(1);
  advance(24h);  // and now the cloud event too
  RecordingRelay relay;
  auto client = clientFor(relay.url());
  auto sent = FlushTelemetry(ctx_, *vault_, client.get());
  ASSERT_TRUE(sent.ok()) << sent.error().text();
  EXPECT_EQ(*sent, 1);
  ASSERT_EQ(relay.requests().size(), 1u);
  EXPECT_NE(relay.requests()[0].body.find(R"("mode":"local")"), std::string::npos);
}

// While locked, every public operation returns errVaultLocked. The fire-and-forget queueTelemetry
// swallows the error and skips its callback, and nothing reaches the relay.
TEST_F(TelemetryWorkspace, LockedWorkspaceRefusesEveryOperation) {
  queue(1);
  ASSERT_TRUE(vault_->Lock().ok());
  RecordingRelay relay;
  auto client = clientFor(relay.url());
  EXPECT_TRUE(SetTelemetryPreference(ctx_, *vault_, "disabled").error().is(storage::errVaultLocked));
  EXPECT_TRUE(QueueTelemetry(ctx_, *vault_, "workspace_opened", {{"mode", "local"}}).error().is(storage::errVaultLocked));
  EXPECT_TRUE(GetTelemetryStatus(ctx_, *vault_).error().is(storage::errVaultLocked));
  EXPECT_TRUE(FlushTelemetry(ctx_, *vault_, client.get()).error().is(storage::errVaultLocked));
  int triggered = 0;
  queueTelemetry(ctx_, *vault_, "workspace_opened", {{"mode", "local"}}, [&] { ++triggered; });
  EXPECT_EQ(triggered, 0);
  EXPECT_TRUE(relay.requests().empty());
  relock();
  EXPECT_EQ(queued(), 1);  // the queue survives a lock

  // Both calls queue an event and fire the callback, with no profile and with a cloud profile. The
  // invalid "moon" mode below queues nothing and does not fire it, so the total is the survivor
  // plus two.
  queueWorkspaceOpened(ctx_, *vault_, std::nullopt, [&] { ++triggered; });
  storage::Profile cloud;
  cloud.kind = "cloud";
  queueWorkspaceOpened(ctx_, *vault_, cloud, [&] { ++triggered; });
  EXPECT_EQ(triggered, 2);
  queueTelemetry(ctx_, *vault_, "workspace_opened", {{"mode", "moon"}}, [&] { ++triggered; });
  EXPECT_EQ(triggered, 2);
  EXPECT_EQ(queued(), 3);
}

// The order and contents of every batch the relay received.
std::vector<std::vector<std::string>> batchModes(RecordingRelay& relay) {
  std::vector<std::vector<std::string>> out;
  for (const auto& r : relay.requests()) {
    auto body = json::parse(r.body);
    std::vector<std::string> modes;
    for (const auto& e : body["events"]) modes.push_back(e["properties"]["mode"]);
    out.push_back(modes);
  }
  return out;
}

// Log lines written while f runs, as JSON objects.
template <typename F>
std::vector<json> logLines(F&& f) {
  ::testing::internal::CaptureStderr();
  f();
  const std::string text = ::testing::internal::GetCapturedStderr();
  std::vector<json> out;
  size_t start = 0;
  while (start < text.size()) {
    const size_t end = text.find('\n', start);
    // When no newline is left, end is npos and substr takes the rest of the text.
    const auto line = json::parse(text.substr(start, end - start), nullptr, false);
    if (!line.is_discarded()) out.push_back(line);
    start = end == std::string::npos ? text.size() : end + 1;
  }
  return out;
}

// Compacts a log line to "msg", plus " code=X" and " events=N" when those fields are present, so a
// whole sequence can be compared in one assertion.
std::vector<std::string> messages(const std::vector<json>& lines) {
  std::vector<std::string> out;
  for (const auto& l : lines) {
    std::string m = l["msg"];
    if (l.contains("code")) m += " code=" + l["code"].get<std::string>();
    if (l.contains("events")) m += " events=" + l["events"].dump();
    out.push_back(m);
  }
  return out;
}

// While the relay answers 503, one flush makes a single request for the oldest 20, logs one
// deferral and keeps all 24 events. After the relay switches to 202, the next flush sends 20 local
// events and then 4 cloud ones. Request 0 is the refused first attempt.
TEST_F(TelemetryWorkspace, FlushDeliversOldestFirstInBatchesOfTwenty) {
  RecordingRelay relay;
  relay.answer(503);
  queue(20, "local");
  queue(4, "cloud");
  auto worker = NewTelemetryWorker(vault_, clientFor(relay.url()), 1h);
  ASSERT_TRUE(worker.ok());
  auto lines = logLines([&] { (*worker)->flush(ctx_); });
  EXPECT_EQ(messages(lines), std::vector<std::string>{"desktop telemetry delivery deferred code=relay_status"});
  EXPECT_EQ(queued(), 24);

  relay.answer(202);
  lines = logLines([&] { (*worker)->flush(ctx_); });
  EXPECT_EQ(messages(lines), (std::vector<std::string>{"desktop telemetry delivered events=20",
                                                       "desktop telemetry delivered events=4"}));
  EXPECT_EQ(lines[0]["level"], "INFO");
  EXPECT_EQ(queued(), 0);
  auto batches = batchModes(relay);
  ASSERT_EQ(batches.size(), 3u);
  EXPECT_EQ(batches[1], std::vector<std::string>(20, "local"));
  EXPECT_EQ(batches[2], std::vector<std::string>(4, "cloud"));
  for (const auto& r : relay.requests()) {
    EXPECT_EQ(r.headers.at("user-agent"), "Tovana-Desktop/0.4.0");
    auto body = json::parse(r.body);
    EXPECT_EQ(body["app_version"], "0.4.0");
    EXPECT_EQ(body["platform"], "linux");
  }

  // Nothing left: a flush sends nothing and logs nothing.
  lines = logLines([&] { (*worker)->flush(ctx_); });
  EXPECT_TRUE(lines.empty());
  EXPECT_EQ(relay.requests().size(), 3u);
}

// A single flush makes at most five passes of 20 events each, so 120 queued events leave 20 for
// the next flush.
TEST_F(TelemetryWorkspace, FlushStopsAfterFivePasses) {
  queue(120);
  RecordingRelay relay;
  auto worker = NewTelemetryWorker(vault_, clientFor(relay.url()), 1h);
  ASSERT_TRUE(worker.ok());
  auto lines = logLines([&] { (*worker)->flush(ctx_); });
  EXPECT_EQ(messages(lines), std::vector<std::string>(5, "desktop telemetry delivered events=20"));
  EXPECT_EQ(queued(), 20);
}

// The clock moves past expiry so the test can show that a flush which is not enabled also skips
// the expiry purge.
TEST_F(TelemetryWorkspace, FlushSendsNothingUnlessEnabled) {
  queue(2);
  advance(std::chrono::seconds(2592000) + 1s);
  RecordingRelay relay;
  auto client = clientFor(relay.url());
  // An installation still undecided, or one that chose "disabled" (set directly: switching
  // through the queue would empty it).
  for (const char* pref : {"disabled", "undecided"}) {
    // Written straight to the table because SetTelemetryPreference would also empty the queue.
    ASSERT_TRUE(store()->withConn(ctx_, [&](storage::Conn& c) {
      return c.run("UPDATE installations SET telemetry_preference = ?", pref);
    }).ok());
    auto sent = FlushTelemetry(ctx_, *vault_, client.get());
    ASSERT_TRUE(sent.ok());
    EXPECT_EQ(*sent, 0);
  }
  auto rows = store()->withConn(ctx_, [](storage::Conn& c) { return c.queryInt("SELECT COUNT(*) FROM telemetry_events"); });
  EXPECT_EQ(*rows, 2);  // the expired events were not removed either
  EXPECT_TRUE(relay.requests().empty());
  // A null sender is rejected with its own error text.
  EXPECT_EQ(FlushTelemetry(ctx_, *vault_, nullptr).error().text(), "telemetry sender is required");
}

// A row created in 2000 sorts before the real event, so the pass fails on it before anything is
// sent: a decode error for text that is not JSON, and a validation error for a disallowed value.
// The worker reports either one as queue_unavailable.
TEST_F(TelemetryWorkspace, UnreadableQueuedEventBlocksThePass) {
  queue(1);
  RecordingRelay relay;
  auto client = clientFor(relay.url());
  const std::pair<const char*, const char*> rows[] = {
      {"not json", "decode queued telemetry: "},
      {R"({"mode":"elsewhere"})", R"(validate queued telemetry: telemetry property "mode" has an invalid value)"},
  };
  for (const auto& [stored, want] : rows) {
    const char* properties = stored;
    // Both bad rows use the id 'broken'; it is deleted at the end of each iteration so the next
    // insert does not collide with it.
    ASSERT_TRUE(store()->withConn(ctx_, [&](storage::Conn& c) {
      return c.run("INSERT INTO telemetry_events(id, installation_id, name, properties_json, status, created_at, "
                   "expires_at) SELECT 'broken', id, 'workspace_opened', ?, 'queued', '2000-01-01T00:00:00Z', "
                   "'9999-01-01T00:00:00Z' FROM installations",
                   properties);
    }).ok());
    auto sent = FlushTelemetry(ctx_, *vault_, client.get());
    ASSERT_FALSE(sent.ok());
    // rfind with position 0 checks that the error text starts with want; the decode error's detail
    // after the prefix varies.
    EXPECT_EQ(sent.error().text().rfind(want, 0), 0u) << sent.error().text();
    auto worker = NewTelemetryWorker(vault_, client, 1h);
    auto lines = logLines([&] { (*worker)->flush(ctx_); });
    EXPECT_EQ(messages(lines), std::vector<std::string>{"desktop telemetry delivery deferred code=queue_unavailable"});
    ASSERT_TRUE(store()->withConn(ctx_, [](storage::Conn& c) {
      return c.run("DELETE FROM telemetry_events WHERE id = 'broken'");
    }).ok());
  }
  EXPECT_TRUE(relay.requests().empty());
  EXPECT_EQ(queued(), 1);
}

// Waits (bounded) until the relay has seen n requests.
bool awaitRequests(RecordingRelay& relay, size_t n) {
  const auto until = std::chrono::steady_clock::now() + testing::kEventWait;
  while (relay.requests().size() < n) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// A failing relay leaves the event queued, so every flush makes exactly one request. Holding the
// relay keeps the flush run at start in progress while five triggers arrive; they must merge into
// a single further flush. With a one-hour interval, nothing else should follow in the next 700 ms.
TEST_F(TelemetryWorkspace, WorkerRunsAtStartOnTriggersAndTicks) {
  EXPECT_EQ(NewTelemetryWorker(nullptr, nullptr, 1h).error().text(), "telemetry worker requires a vault and sender");
  RecordingRelay relay;
  relay.answer(500);  // a failing relay keeps the event, so every flush is one request
  relay.hold();
  queue(1);
  auto worker = NewTelemetryWorker(vault_, clientFor(relay.url()), 1h);
  ASSERT_TRUE(worker.ok());
  // Logging is turned off so the worker's deferral lines do not clutter the output; it is turned
  // back on at the end.
  setLogEnabled(false);
  (*worker)->start(Context::background());
  ASSERT_TRUE(awaitRequests(relay, 1));  // the flush at start, held by the relay
  for (int i = 0; i < 5; ++i) (*worker)->Trigger();
  relay.release();
  ASSERT_TRUE(awaitRequests(relay, 2));  // the five triggers made one further flush
  std::this_thread::sleep_for(700ms);
  EXPECT_EQ(relay.requests().size(), 2u);
  (*worker)->stop();
  (*worker)->join();

  // A short interval flushes again by itself.
  relay.answer(500);
  // The two earlier requests count toward the five, so at least three flushes must come from the
  // start run and the 100 ms ticks.
  auto ticking = NewTelemetryWorker(vault_, clientFor(relay.url()), 100ms);
  (*ticking)->start(Context::background());
  EXPECT_TRUE(awaitRequests(relay, 5));
  (*ticking)->stop();
  (*ticking)->join();
  setLogEnabled(true);
}

// A sender that throws once, with request-like text in its message, then succeeds.
class ThrowingOnceSender : public TelemetrySender {
 public:
  // The first call throws before anything is counted; every later call records the events as
  // delivered and succeeds.
  Status Send(const Context&, const std::vector<Event>& events) override {
    if (calls_++ == 0) throw std::runtime_error("password=hunter2-secret");
    delivered_ += events.size();
    return {};
  }
  size_t delivered() const { return delivered_; }

 private:
  int calls_ = 0;
  size_t delivered_ = 0;
};

// A thrown exception is logged once at ERROR with a fixed error text, never the exception's own
// message, and the queue is left as it was. The next flush then delivers normally.
TEST_F(TelemetryWorkspace, AThrowingRoundIsLoggedAndTheWorkerGoesOn) {
  queue(2);
  auto sender = std::make_shared<ThrowingOnceSender>();
  auto worker = NewTelemetryWorker(vault_, sender, 1h);
  ASSERT_TRUE(worker.ok());
  auto lines = logLines([&] { (*worker)->flush(ctx_); });
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["level"], "ERROR");
  EXPECT_EQ(lines[0]["msg"], "desktop telemetry delivery failed");
  EXPECT_EQ(lines[0]["error"], "unexpected exception");
  EXPECT_EQ(lines[0].dump().find("hunter2"), std::string::npos);
  EXPECT_EQ(queued(), 2);

  lines = logLines([&] { (*worker)->flush(ctx_); });
  EXPECT_EQ(messages(lines), std::vector<std::string>{"desktop telemetry delivered events=2"});
  EXPECT_EQ(sender->delivered(), 2u);
  EXPECT_EQ(queued(), 0);
}

// stop() cancels the worker's context, and a cancelled send is reported as offline (see
// ContextEndsTheExchange), not as the timeout a silent relay would otherwise cause.
TEST_F(TelemetryWorkspace, StopCancelsASendInProgress) {
  RecordingRelay relay;
  relay.silent();
  queue(1);
  auto worker = NewTelemetryWorker(vault_, clientFor(relay.url()), 1h);
  ASSERT_TRUE(worker.ok());
  auto lines = logLines([&] {
    (*worker)->start(Context::background());
    ASSERT_TRUE(awaitRequests(relay, 1));
    (*worker)->stop();
    (*worker)->join();
  });
  // Cancelled, not timed out: the pass ended before the client's own limit.
  EXPECT_EQ(messages(lines), std::vector<std::string>{"desktop telemetry delivery deferred code=offline"});
  EXPECT_EQ(queued(), 1);
}

// The service program on 127.0.0.1, started with its relay pointed at a recording relay; its log
// is its standard error.
class ServiceProcess {
 public:
  struct Answer {
    long status = 0;
    std::string body;
  };

  // Port 0 lets the system pick a free port. waitReady returns the address the service reports,
  // and the constructor throws with the service's stderr if none comes.
  ServiceProcess(const std::string& dataDir, const std::string& endpoint)
      : process_({{"TOVANA_DESKTOP_TOKEN", kToken},
                  {"TOVANA_DESKTOP_DATA_DIR", dataDir + "/data"},
                  {"TOVANA_DESKTOP_ADDR", "127.0.0.1:0"},
                  {"TOVANA_TELEMETRY_ENDPOINT", endpoint}}) {
    auto addr = process_.waitReady();
    if (!addr) throw std::runtime_error("service did not start: " + process_.stderrText());
    base_ = "http://" + *addr;
  }

  // Terminates the service and waits for it to exit, so its data directory can be deleted
  // afterwards.
  ~ServiceProcess() {
    process_.terminate();
    (void)process_.waitExit();
  }

  // Uses a fresh easy handle for each call and sends the bootstrap token header. NOPROXY "*" keeps
  // loopback calls away from any proxy set in the environment. status stays 0 when the transfer
  // itself fails.
  Answer call(const std::string& method, const std::string& path, const std::string& body = "") {
    Answer a;
    CURL* c = curl_easy_init();
    const std::string url = base_ + path;
    curl_slist* headers = curl_slist_append(nullptr, (std::string("X-Tovana-Bootstrap: ") + kToken).c_str());
    headers = curl_slist_append(headers, "Content-Type: application/json");
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(c, CURLOPT_TIMEOUT, 30L);
    if (!body.empty()) {
      curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.c_str());
      curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    }
    // The unary plus turns the captureless lambda into the plain function pointer that libcurl's C
    // interface needs; returning the full size tells libcurl every byte was taken.
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, +[](char* d, size_t sz, size_t n, void* u) {
      static_cast<std::string*>(u)->append(d, sz * n);
      return sz * n;
    });
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &a.body);
    if (curl_easy_perform(c) == CURLE_OK) curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &a.status);
    curl_slist_free_all(headers);
    curl_easy_cleanup(c);
    return a;
  }

  // The worker's log lines so far, as "msg code=..." / "msg events=..." texts.
  std::vector<std::string> deliveryLog() {
    std::vector<json> lines;
    const std::string text = process_.stderrText();
    size_t start = 0;
    while (start < text.size()) {
      const size_t end = text.find('\n', start);
      const auto line = json::parse(text.substr(start, end - start), nullptr, false);
      if (!line.is_discarded() && line["msg"].get<std::string>().rfind("desktop telemetry", 0) == 0) {
        lines.push_back(line);
      }
      start = end == std::string::npos ? text.size() : end + 1;
    }
    return messages(lines);
  }

  // The municipality scope reappears in the setup_completed event that DeliversToTheRelay checks;
  // a successful setup answers 201.
  void setUp() {
    const auto r = call("POST", "/v1/desktop/setup",
                        R"({"idempotency_key":"k1","organization":"County Board","workspace_name":"Main",)"
                        R"("scope_type":"municipality","scope_name":"North","division_key":"",)"
                        R"("admin_name":"Ada Admin","admin_email":"ada@example.org",)"
                        R"("admin_password":"correct horse battery","telemetry":"enabled"})");
    ASSERT_EQ(r.status, 201) << r.body;
  }

  static constexpr const char* kToken = "0123456789abcdef0123456789abcdef-test";

 private:
  testing::ServiceProcess process_;
  std::string base_;
};

// Waits (bounded) until f holds.
template <typename F>
bool eventually(F&& f) {
  const auto until = std::chrono::steady_clock::now() + testing::kEventWait;
  while (!f()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// The request body for the telemetry route, unlike the opened(n) overload above, which builds
// Event values.
std::string opened(const std::string& mode) {
  return R"({"name":"workspace_opened","properties":{"mode":")" + mode + R"("}})";
}

// Before setup the workspace counts as locked, so each route answers 423 with a fixed body. A body
// the reader cannot accept is still answered 400 first, so parsing comes before the lock check.
TEST(TelemetryService, PrivacyAndTelemetryRoutes) {
  testing::TempDir dir;
  RecordingRelay relay;
  relay.answer(503);
  ServiceProcess svc(dir.path(), relay.url());

  // Locked (here: not yet set up): 423 from every route, but a body the reader refuses is 400 first.
  const std::string locked = R"({"code":"VAULT_LOCKED","error":"Unlock this workspace to continue."})" "\n";
  EXPECT_EQ(svc.call("GET", "/v1/desktop/telemetry/status").body, locked);
  EXPECT_EQ(svc.call("PUT", "/v1/desktop/privacy", R"({"telemetry":"enabled"})").status, 423);
  EXPECT_EQ(svc.call("POST", "/v1/desktop/telemetry", opened("local")).body, locked);
  // A malformed body, an unknown field and a wrong field type all get the same generic error.
  for (const char* bad : {"{", R"({"telemetry":"enabled","extra":1})", R"({"telemetry":1})"}) {
    auto r = svc.call("PUT", "/v1/desktop/privacy", bad);
    EXPECT_EQ(r.status, 400) << bad;
    EXPECT_EQ(r.body, "{\"error\":\"request body is invalid\"}\n") << bad;
  }
  EXPECT_EQ(svc.call("POST", "/v1/desktop/telemetry", R"({"name":"workspace_opened","properties":[]})").status, 400);

  svc.setUp();
  // The set-up itself queued "setup_completed"; the failing relay keeps it.
  ASSERT_TRUE(eventually([&] { return relay.requests().size() >= 1; }));
  EXPECT_EQ(svc.call("GET", "/v1/desktop/telemetry/status").body, "{\"preference\":\"enabled\",\"queued\":1}\n");

  struct {
    std::string method, path, body;
    long status;
    std::string answer;
  } cases[] = {
      {"PUT", "/v1/desktop/privacy", R"({"telemetry":"undecided"})", 400,
       R"({"error":"telemetry preference must be enabled or disabled"})"},
      {"PUT", "/v1/desktop/privacy", R"({"telemetry":""})", 400,
       R"({"error":"telemetry preference must be enabled or disabled"})"},
      {"PUT", "/v1/desktop/privacy", "{}", 400, R"({"error":"telemetry preference must be enabled or disabled"})"},
      {"POST", "/v1/desktop/telemetry", R"({"name":"workspace_opened","properties":{"mode":true}})", 400,
       R"({"error":"telemetry property \"mode\" has an invalid value"})"},
      {"POST", "/v1/desktop/telemetry", R"({"name":"Workspace_Opened","properties":{"mode":"local"}})", 400,
       R"({"error":"telemetry event \"Workspace_Opened\" is not normalized"})"},
      {"POST", "/v1/desktop/telemetry", R"({"name":"voter_search","properties":{}})", 400,
       R"({"error":"telemetry event \"voter_search\" is not allowed"})"},
      {"POST", "/v1/desktop/telemetry", R"({"name":"workspace_opened","properties":{"Mode":"local"}})", 400,
       R"({"error":"telemetry property \"Mode\" is not allowed for workspace_opened"})"},
      {"POST", "/v1/desktop/telemetry", R"({"name":"<a&b>","properties":{}})", 400,
       R"({"error":"telemetry event \"\u003ca\u0026b\u003e\" is not allowed"})"},
      {"POST", "/v1/desktop/telemetry", opened("local"), 202, R"({"queued":true})"},
      {"GET", "/v1/desktop/telemetry/status", "", 200, R"({"preference":"enabled","queued":2})"},
      {"PUT", "/v1/desktop/privacy", R"({"telemetry":"disabled"})", 204, ""},
      {"GET", "/v1/desktop/telemetry/status", "", 200, R"({"preference":"disabled","queued":0})"},
      {"POST", "/v1/desktop/telemetry", opened("cloud"), 202, R"({"queued":false})"},
      {"POST", "/v1/desktop/telemetry", R"({"name":"workspace_opened","properties":{"mode":null}})", 400,
       R"({"error":"telemetry property \"mode\" has an invalid value"})"},
      {"PUT", "/v1/desktop/privacy", R"({"telemetry":"enabled"})", 204, ""},
      {"GET", "/v1/desktop/telemetry/status", "", 200, R"({"preference":"enabled","queued":0})"},
  };
  for (const auto& c : cases) {
    auto r = svc.call(c.method, c.path, c.body);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.path << " " << c.body;
    EXPECT_EQ(r.body, c.answer.empty() ? "" : c.answer + "\n") << c.method << " " << c.path << " " << c.body;
  }
}

// Setup's event plus 22 page events makes 23 queued, all refused while the relay answers 500.
TEST(TelemetryService, DeliversToTheRelay) {
  testing::TempDir dir;
  RecordingRelay relay;
  relay.answer(500);
  ServiceProcess svc(dir.path(), relay.url());
  svc.setUp();
  // Set-up's own event and 22 from the pages, all refused by the relay.
  for (int i = 0; i < 22; ++i) {
    ASSERT_EQ(svc.call("POST", "/v1/desktop/telemetry", R"({"name":"cloud_cta_clicked","properties":)"
                                                         R"({"feature":"managed_ai","action":"open"}})")
                  .body,
              "{\"queued\":true}\n");
  }
  EXPECT_EQ(svc.call("GET", "/v1/desktop/telemetry/status").body, "{\"preference\":\"enabled\",\"queued\":23}\n");
  // Locking waits for a pass in flight and makes later passes stop at once, so once the relay
  // accepts, the next delivery starts with the unlock's own event: 24 in all.
  ASSERT_EQ(svc.call("POST", "/v1/desktop/lock").status, 204);
  std::this_thread::sleep_for(500ms);  // a wake-up still pending meets the locked workspace
  const size_t refused = relay.requests().size();
  EXPECT_GE(refused, 1u);
  relay.answer(202);
  ASSERT_EQ(svc.call("POST", "/v1/desktop/unlock", R"({"email":"ada@example.org","password":"correct horse battery"})")
                .status,
            200);
  // After the unlock, exactly two more requests must arrive: batches of 20 and 4, making 24
  // events.
  ASSERT_TRUE(eventually([&] { return relay.requests().size() == refused + 2; }));
  ASSERT_TRUE(eventually([&] { return svc.deliveryLog().size() >= refused + 2; }));

  auto reqs = relay.requests();
  // The oldest event, setup_completed, leads the first batch, and the event queued by the unlock
  // is the last one in the second batch.
  auto first = json::parse(reqs[refused].body), second = json::parse(reqs[refused + 1].body);
  ASSERT_EQ(first["events"].size(), 20u);
  ASSERT_EQ(second["events"].size(), 4u);
  EXPECT_EQ(first["events"][0].dump(),
            R"({"name":"setup_completed","properties":{"scope_type":"municipality","telemetry_choice":"enabled"}})");
  EXPECT_EQ(first["events"][1].dump(),
            R"({"name":"cloud_cta_clicked","properties":{"action":"open","feature":"managed_ai"}})");
  EXPECT_EQ(second["events"][3].dump(), R"({"name":"workspace_opened","properties":{"mode":"local"}})");
  for (const auto& r : reqs) {
    auto body = json::parse(r.body);
    EXPECT_EQ(body["schema_version"], 1);
    EXPECT_EQ(body["app_version"], "0.4.0");
    EXPECT_EQ(body["platform"], os::kPlatformName);
    EXPECT_EQ(r.headers.at("user-agent"), "Tovana-Desktop/0.4.0");
    EXPECT_EQ(r.target, "/v1/events");
  }
  auto log = svc.deliveryLog();
  EXPECT_EQ(std::vector<std::string>(log.end() - 2, log.end()),
            (std::vector<std::string>{"desktop telemetry delivered events=20", "desktop telemetry delivered events=4"}));
  // The first delivery line comes from the refused attempts after setup.
  EXPECT_EQ(log.front(), "desktop telemetry delivery deferred code=relay_status");
  EXPECT_EQ(svc.call("GET", "/v1/desktop/telemetry/status").body, "{\"preference\":\"enabled\",\"queued\":0}\n");

  // Analytics switched off: nothing more reaches the relay.
  ASSERT_EQ(svc.call("PUT", "/v1/desktop/privacy", R"({"telemetry":"disabled"})").status, 204);
  EXPECT_EQ(svc.call("POST", "/v1/desktop/telemetry", opened("local")).body, "{\"queued\":false}\n");
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(relay.requests().size(), refused + 2);
}

// Each case adds one deferral to the log, and because every outcome keeps its event, the queue
// grows by one per case: the case at index i expects i + 1 queued. A worker that is already waking
// may log before the new event is queued, which is why the check waits only for the log to grow.
TEST(TelemetryService, RelayFailuresKeepTheEvents) {
  testing::TempDir dir;
  RecordingRelay relay;
  relay.answer(200);
  ServiceProcess svc(dir.path(), relay.url());
  svc.setUp();  // queues one event, which the relay fails to acknowledge
  struct {
    int status;
    std::string extra;
    std::string code;
  } cases[] = {
      {200, "", "relay_status"},
      {302, "Location: https://elsewhere.example/v1/events\r\n", "offline"},
      {0, "", "timeout"},  // silent: the client's five seconds run out
  };
  size_t seen = 0;
  for (const auto& c : cases) {
    relay.answer(c.status, c.extra);
    if (seen > 0) {
      // Another event wakes the worker.
      ASSERT_EQ(svc.call("POST", "/v1/desktop/telemetry", opened("local")).status, 202);
    }
    ASSERT_TRUE(eventually([&] { return svc.deliveryLog().size() > seen; })) << c.code;
    auto log = svc.deliveryLog();
    EXPECT_EQ(log.back(), "desktop telemetry delivery deferred code=" + c.code);
    seen = log.size();
    EXPECT_EQ(svc.call("GET", "/v1/desktop/telemetry/status").body,
              fmt::format("{{\"preference\":\"enabled\",\"queued\":{}}}\n", &c - cases + 1));
  }
}

}  // namespace
}  // namespace tovana::api
