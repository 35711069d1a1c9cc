#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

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
#include "common/text.h"

namespace tovana::api {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// A relay on 127.0.0.1 that records every request and answers as told: a status (with optional
// extra header lines and body), after an optional delay, or never.
class RecordingRelay {
 public:
  struct Request {
    std::string method;
    std::string target;
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;
  };

  RecordingRelay() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    int one = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd_, 16) != 0) {
      throw std::runtime_error("relay cannot listen");
    }
    socklen_t len = sizeof addr;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }

  ~RecordingRelay() {
    stop_ = true;
    thread_.join();
    close(fd_);
  }

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/v1/events"; }
  int port() const { return port_; }

  void answer(int status, std::string extra = "", std::string body = "", std::chrono::milliseconds delay = 0ms) {
    std::lock_guard<std::mutex> lock(mu_);
    status_ = status;
    extra_ = std::move(extra);
    body_ = std::move(body);
    delay_ = delay;
  }
  void silent() { answer(0); }

  std::vector<Request> requests() {
    std::lock_guard<std::mutex> lock(mu_);
    return requests_;
  }

 private:
  // Waits for fd to become readable, giving up when the relay stops or `until` passes.
  bool readable(int fd, std::chrono::steady_clock::time_point until) {
    while (!stop_ && std::chrono::steady_clock::now() < until) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 20) > 0) return true;
    }
    return false;
  }

  void serve() {
    while (!stop_) {
      if (!readable(fd_, std::chrono::steady_clock::now() + 1h)) return;
      int c = accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      handle(c);
      close(c);
    }
  }

  void handle(int c) {
    std::string data;
    char buf[8192];
    size_t headerEnd = std::string::npos;
    size_t want = 0;
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (true) {
      if (headerEnd == std::string::npos) {
        headerEnd = data.find("\r\n\r\n");
        if (headerEnd != std::string::npos) {
          const std::string lower = asciiLower(data.substr(0, headerEnd));
          const size_t at = lower.find("content-length:");
          want = headerEnd + 4 + (at == std::string::npos ? 0 : std::stoul(lower.substr(at + 15)));
        }
      }
      if (headerEnd != std::string::npos && data.size() >= want) break;
      if (!readable(c, until)) return;
      const ssize_t n = recv(c, buf, sizeof buf, 0);
      if (n <= 0) return;
      data.append(buf, static_cast<size_t>(n));
    }
    Request r;
    r.body = data.substr(headerEnd + 4, want - headerEnd - 4);
    const std::string head = data.substr(0, headerEnd);
    size_t lineEnd = head.find("\r\n");
    const std::string first = head.substr(0, lineEnd);
    r.method = first.substr(0, first.find(' '));
    r.target = first.substr(first.find(' ') + 1, first.rfind(' ') - first.find(' ') - 1);
    while (lineEnd != std::string::npos) {
      const size_t start = lineEnd + 2;
      lineEnd = head.find("\r\n", start);
      const std::string line = head.substr(start, lineEnd == std::string::npos ? std::string::npos : lineEnd - start);
      const size_t colon = line.find(':');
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
    // Silent, or slow: hold the connection until the client gives up (or the delay passes).
    const auto hold = std::chrono::steady_clock::now() + (status == 0 ? 10s : delay);
    while (std::chrono::steady_clock::now() < hold) {
      if (readable(c, hold) && recv(c, buf, sizeof buf, MSG_DONTWAIT) == 0) return;  // client closed
    }
    if (status == 0) return;
    const std::string answer = "HTTP/1.1 " + std::to_string(status) + " Relay\r\nContent-Length: " +
                               std::to_string(body.size()) + "\r\nConnection: close\r\n" + extra + "\r\n" + body;
    (void)send(c, answer.data(), answer.size(), MSG_NOSIGNAL);
  }

  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mu_;
  int status_ = 202;
  std::string extra_, body_;
  std::chrono::milliseconds delay_{0};
  std::vector<Request> requests_;
};

std::vector<Event> opened(size_t n) { return std::vector<Event>(n, Event{"workspace_opened", {{"mode", "local"}}}); }

std::shared_ptr<TelemetryClient> clientFor(const std::string& url, std::chrono::milliseconds timeout = 0ms) {
  auto c = NewTelemetryClient(url, "0.4.0", "linux", TelemetryHttpClient{timeout});
  EXPECT_TRUE(c.ok()) << (c.ok() ? "" : c.error().text());
  return c.ok() ? *c : nullptr;
}

std::string codeOf(const Status& s) { return s.ok() ? "ok" : telemetryDeliveryCode(s.error()).value_or(s.error().text()); }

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
  for (const auto& [endpoint, want] : cases) {
    auto c = NewTelemetryClient(endpoint, "0.4.0", "windows", std::nullopt);
    EXPECT_EQ(c.ok() ? "" : c.error().text(), want) << endpoint;
  }
  auto trimmed = NewTelemetryClient(" https://relay.example/v1/events\t", "0.4.0", "windows", std::nullopt);
  ASSERT_TRUE(trimmed.ok());
  EXPECT_EQ((*trimmed)->endpoint(), "https://relay.example/v1/events");
}

TEST(TelemetryClient, MetadataAndTimeout) {
  for (auto [version, platform] : {std::pair{"0.4.0", "plan9"}, {"0.4.0", "Linux"}, {"v0.4.0", "linux"}}) {
    auto c = NewTelemetryClient("https://relay.example/", version, platform, std::nullopt);
    ASSERT_FALSE(c.ok());
    EXPECT_EQ(c.error().text(), "telemetry client metadata is invalid");
  }
  const std::pair<std::optional<TelemetryHttpClient>, std::chrono::milliseconds> timeouts[] = {
      {std::nullopt, 5000ms}, {TelemetryHttpClient{0ms}, 5000ms}, {TelemetryHttpClient{2000ms}, 2000ms},
      {TelemetryHttpClient{30000ms}, 5000ms}, {TelemetryHttpClient{-1ms}, 5000ms}};
  for (const auto& [given, want] : timeouts) {
    auto c = NewTelemetryClient("https://relay.example/", "0.4.0", "darwin", given);
    ASSERT_TRUE(c.ok());
    EXPECT_EQ((*c)->timeout(), want);
  }
  EXPECT_TRUE(isLoopbackHost("LOCALHOST"));
  EXPECT_FALSE(isLoopbackHost("127.1"));
  EXPECT_FALSE(isLoopbackHost("::1%lo"));
}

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

TEST(TelemetryClient, RefusesBadBatchesWithoutARequest) {
  RecordingRelay relay;
  auto client = clientFor(relay.url());
  EXPECT_EQ(codeOf(client->Send(Context::background(), {})), "invalid_batch");
  EXPECT_EQ(codeOf(client->Send(Context::background(), opened(21))), "invalid_batch");
  auto bad = opened(3);
  bad[1].properties["mode"] = "elsewhere";
  EXPECT_EQ(codeOf(client->Send(Context::background(), bad)), "invalid_event");
  EXPECT_TRUE(relay.requests().empty());
  EXPECT_EQ(client->Send(Context::background(), {}).error().text(), "telemetry delivery failed: invalid_batch");
}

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
  for (const auto& c : cases) {
    relay.answer(c.status, c.extra, "", c.delay);
    EXPECT_EQ(codeOf(client->Send(Context::background(), opened(1))), c.want) << c.status << " after " << c.delay.count();
  }
  // Every request went to the relay itself: redirects are never followed.
  EXPECT_EQ(relay.requests().size(), std::size(cases));
}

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
  EXPECT_EQ(codeOf(client->Send(cancelled, opened(1))), "offline");
  canceller.join();

  // Nothing listens on this port any more.
  int port;
  {
    RecordingRelay gone;
    port = gone.port();
  }
  auto closed = clientFor("http://127.0.0.1:" + std::to_string(port) + "/v1/events");
  EXPECT_EQ(codeOf(closed->Send(Context::background(), opened(1))), "offline");
}

}  // namespace
}  // namespace tovana::api
