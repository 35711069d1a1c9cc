/*
 * Delivers batches of telemetry events to one relay endpoint over HTTP with libcurl.
 * NewTelemetryClient checks the endpoint (HTTPS, or HTTP only to a loopback host) and the app
 * metadata once. Send then validates the events, encodes the batch and runs one POST through a
 * curl multi handle that polls, so a cancelled context ends the exchange. Each failure of Send
 * becomes one of the delivery sentinels, whose short codes telemetryDeliveryCode gives back.
 */
#include "api/telemetry_client.h"

#include <boost/asio/ip/address.hpp>
#include <boost/url/parse.hpp>
#include <curl/curl.h>

#include <algorithm>
#include <mutex>

#include "api/curl_handles.h"
#include "common/text.h"

namespace tovana::api {

namespace tc = telemetry_contract;

const Sentinel errTelemetryInvalidBatch{"telemetry delivery failed: invalid_batch"};
const Sentinel errTelemetryInvalidEvent{"telemetry delivery failed: invalid_event"};
const Sentinel errTelemetryRequestFailed{"telemetry delivery failed: request_failed"};
const Sentinel errTelemetryTimeout{"telemetry delivery failed: timeout"};
const Sentinel errTelemetryOffline{"telemetry delivery failed: offline"};
const Sentinel errTelemetryRelayStatus{"telemetry delivery failed: relay_status"};
// This is the exchange's own time-out, kept apart from the context's deadline; Send turns both
// into errTelemetryTimeout.
const Sentinel errNetworkTimeout{"network operation timed out"};

namespace {

// Only post produces this, and Send reports it as offline.
const Sentinel errRedirectRejected{"telemetry redirect was rejected"};

struct CodeOf {
  const Sentinel* sentinel;
  const char* code;
};
// Pairs each delivery sentinel with the code after its colon. errNetworkTimeout is not listed, so
// it has no code.
const CodeOf kCodes[] = {
    {&errTelemetryInvalidBatch, "invalid_batch"}, {&errTelemetryInvalidEvent, "invalid_event"},
    {&errTelemetryRequestFailed, "request_failed"}, {&errTelemetryTimeout, "timeout"},
    {&errTelemetryOffline, "offline"},           {&errTelemetryRelayStatus, "relay_status"},
};

// Discards the answer body, keeping at most the first few kilobytes from the wire.
struct AnswerSink {
  size_t received = 0;
  bool capped = false;
};

size_t discardBody(char*, size_t size, size_t nmemb, void* user) {
  auto* sink = static_cast<AnswerSink*>(user);
  const size_t n = size * nmemb;
  // The chunk that would take the total past kTelemetryMaxAnswerBytes is refused whole, so
  // received never goes over the cap.
  if (sink->received + n > kTelemetryMaxAnswerBytes) {
    sink->capped = true;
    return 0;  // ends the transfer; the status is already known
  }
  sink->received += n;
  return n;
}

// The cancellation or deadline of ctx, or a time-out of the exchange itself.
struct Exchange {
  // With no failure, status holds the answer's code; it stays 0 until the response code is read.
  std::optional<Error> failure;
  long status = 0;
};

bool isRedirect(long status) {
  // 300 and 304 are not counted as redirects.
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Four decimal parts: Winsock's address parser also takes the old short forms ("127.1"), which the
// POSIX one refuses, and an address must mean the same on both.
bool isDottedQuad(std::string_view s) {
  int dots = 0;
  char prev = '.';
  for (char c : s) {
    if (c == '.') {
      if (prev == '.') return false;
      dots++;
    } else if (c < '0' || c > '9') {
      return false;
    }
    prev = c;
  }
  return dots == 3 && prev != '.';
}

}  // namespace

std::optional<std::string> telemetryDeliveryCode(const Error& err) {
  for (const auto& c : kCodes) {
    // The first sentinel that err matches gives the code; an error that matches none gives no
    // code.
    if (err.is(*c.sentinel)) return std::string(c.code);
  }
  return std::nullopt;
}

bool isNetworkTimeout(const Error& err) { return err.is(errNetworkTimeout); }

bool isLoopbackHost(std::string_view host) {
  // The name is compared case-insensitively, and only the bare name matches, not a name under it.
  if (asciiLower(host) == "localhost") return true;
  // Zones are not part of an address text here.
  if (host.find('%') != std::string_view::npos) return false;
  boost::system::error_code ec;
  const auto addr = boost::asio::ip::make_address(std::string(host), ec);
  if (ec) return false;
  // A v4 address must also be written as four decimal parts, so "127.1" is not loopback here even
  // when the parser accepts it.
  if (addr.is_v4()) return isDottedQuad(host) && addr.to_v4().is_loopback();
  const auto v6 = addr.to_v6();
  if (v6.is_loopback()) return true;
  // An IPv4-mapped IPv6 address counts when its IPv4 part is loopback, for example
  // ::ffff:127.0.0.1.
  return v6.is_v4_mapped() && boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6).is_loopback();
}

Result<std::shared_ptr<TelemetryClient>> NewTelemetryClient(std::string_view endpoint, std::string_view appVersion,
                                                            std::string_view platform,
                                                            std::optional<TelemetryHttpClient> httpClient) {
  const Error invalid("telemetry endpoint is invalid");
  const std::string text = trim(endpoint);
  // parse_uri_reference also accepts relative references; the authority and host checks below
  // refuse those.
  auto parsed = boost::urls::parse_uri_reference(text);
  if (!parsed) return invalid;
  const boost::urls::url_view& u = *parsed;
  // Credentials, a query or a fragment in the endpoint make it invalid.
  if (!u.has_authority() || u.encoded_host().empty() || u.has_userinfo() || u.has_query() || u.has_fragment()) {
    return invalid;
  }
  const std::string scheme = asciiLower(std::string(u.scheme()));
  const std::string host = u.host_address();
  const bool loopback = isLoopbackHost(host);
  if (scheme != "https" && !(scheme == "http" && loopback)) return Error("telemetry endpoint must use HTTPS");

  // A one-event sample batch checks the version and platform against the batch rules now, so a bad
  // value fails here instead of on every Send. A non-empty result from ValidateBatch means a
  // failure.
  tc::Batch sample;
  sample.appVersion = std::string(appVersion);
  sample.platform = std::string(platform);
  sample.events.push_back({"workspace_opened", {{"mode", "local"}}});
  if (tc::ValidateBatch(sample)) return Error("telemetry client metadata is invalid");

  std::shared_ptr<TelemetryClient> client(new TelemetryClient());
  // The endpoint is kept as the trimmed text was written; only the scheme check used a lowercased
  // copy.
  client->endpoint_ = std::string(u.buffer());
  client->appVersion_ = std::string(appVersion);
  client->platform_ = std::string(platform);
  client->loopback_ = loopback;
  // A time-out outside the range from just above zero up to kTelemetryMaxTimeout is ignored, and
  // timeout_ keeps its initial value.
  if (httpClient && httpClient->timeout > std::chrono::milliseconds::zero() &&
      httpClient->timeout <= kTelemetryMaxTimeout) {
    client->timeout_ = httpClient->timeout;
  }
  return client;
}

namespace {

// One POST of body to url, bounded by ctx and the time-out. Returns the status, or a failure:
// the context's own error, errNetworkTimeout, errRedirectRejected, or the transport's message.
Exchange post(const Context& ctx, const std::string& url, const std::string& body, curl_slist* headers,
              std::chrono::milliseconds timeout, bool loopback) {
  Exchange out;
  CurlEasy easy(curl_easy_init());
  CurlMulti multi(curl_multi_init());
  if (!easy || !multi) {
    out.failure = Error(errTelemetryRequestFailed);
    return out;
  }
  CURL* e = easy.get();
  AnswerSink sink;
  // Each option is set only if the earlier ones succeeded; any failure gives
  // errTelemetryRequestFailed before anything is sent.
  bool built = curl_easy_setopt(e, CURLOPT_URL, url.c_str()) == CURLE_OK;
  built = built && applyTransportRules(e, "http,https");
  built = built && curl_easy_setopt(e, CURLOPT_POST, 1L) == CURLE_OK;
  built = built && curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size())) == CURLE_OK;
  // libcurl does not copy POSTFIELDS, so body must stay alive until the transfer ends, which holds
  // because post finishes the transfer before returning.
  built = built && curl_easy_setopt(e, CURLOPT_POSTFIELDS, body.data()) == CURLE_OK;
  built = built && curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers) == CURLE_OK;
  if (!built) {
    out.failure = Error(errTelemetryRequestFailed);
    return out;
  }
  // A loopback relay is never reached through a proxy.
  if (loopback) curl_easy_setopt(e, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, discardBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &sink);

  // The limit is the smaller of the time-out and what is left of ctx's deadline. For example, a
  // 10-second time-out with 3 seconds left gives 3000 ms.
  auto limit = timeout;
  if (auto deadline = ctx.deadline()) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Context::Clock::now());
    limit = std::min(limit, left);
  }
  // A context that is already cancelled or past its deadline fails here without sending.
  if (auto err = ctx.err(); !err.ok()) {
    out.failure = err.error();
    return out;
  }
  // A limit at or below zero ends here, so CURLOPT_TIMEOUT_MS is never given zero, which libcurl
  // reads as no limit.
  if (limit <= std::chrono::milliseconds::zero()) {
    out.failure = Error(errDeadlineExceeded);
    return out;
  }
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(limit.count()));

  curl_multi_add_handle(multi.get(), e);
  int running = 1;
  // running starts at 1, so perform runs at least once; a multi error breaks out, and the result
  // is read below.
  while (running > 0) {
    if (curl_multi_perform(multi.get(), &running) != CURLM_OK) break;
    if (running == 0) break;
    // Polling in short slices lets a cancelled context end the exchange promptly.
    if (auto err = ctx.err(); !err.ok()) {
      curl_multi_remove_handle(multi.get(), e);
      out.failure = err.error();
      return out;
    }
    // Waits at most 50 ms for activity before the next perform and context check.
    curl_multi_poll(multi.get(), nullptr, 0, 50, nullptr);
  }
  // Stays CURLE_RECV_ERROR when no done message for this handle is found, for example after a
  // multi error.
  CURLcode rc = CURLE_RECV_ERROR;
  int queued = 0;
  while (CURLMsg* msg = curl_multi_info_read(multi.get(), &queued)) {
    if (msg->msg == CURLMSG_DONE && msg->easy_handle == e) rc = msg->data.result;
  }
  curl_multi_remove_handle(multi.get(), e);

  // discardBody returning 0 makes curl fail with a write error; when the cap caused it, the answer
  // is taken as complete.
  if (rc == CURLE_WRITE_ERROR && sink.capped) rc = CURLE_OK;
  if (rc == CURLE_OPERATION_TIMEDOUT) {
    // The exchange's own limit may have been the context's deadline.
    if (auto err = ctx.err(); !err.ok()) {
      out.failure = err.error();
    } else {
      out.failure = Error(errNetworkTimeout);
    }
    return out;
  }
  if (rc != CURLE_OK) {
    // Other transport errors carry curl's message, which Send reports as offline.
    out.failure = Error(curl_easy_strerror(rc));
    return out;
  }
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &out.status);
  char* location = nullptr;
  // A redirect status alone is not refused; it is refused only when curl reports a target URL.
  if (isRedirect(out.status) && curl_easy_getinfo(e, CURLINFO_REDIRECT_URL, &location) == CURLE_OK &&
      location != nullptr) {
    out.failure = Error(errRedirectRejected);
  }
  return out;
}

}  // namespace

Status TelemetryClient::Send(const Context& ctx, const std::vector<Event>& events) {
  // An empty batch, or one over kMaxBatchEvents, is refused before any event is checked.
  if (events.empty() || events.size() > tc::kMaxBatchEvents) return errTelemetryInvalidBatch;
  for (const Event& e : events) {
    // One invalid event refuses the whole batch.
    if (tc::ValidateEvent(e.name, e.properties)) return errTelemetryInvalidEvent;
  }
  tc::Batch batch;
  batch.appVersion = appVersion_;
  batch.platform = platform_;
  batch.events = events;
  if (tc::ValidateBatch(batch)) return errTelemetryInvalidBatch;
  const auto body = tc::encodeBatch(batch);
  // An encoding failure and a body over kTelemetryMaxBodyBytes both count as an invalid batch, so
  // nothing is sent.
  if (!body || body->size() > kTelemetryMaxBodyBytes) return errTelemetryInvalidBatch;

  ensureCurl();
  curl_slist* list = nullptr;
  const std::string agent = "User-Agent: Tovana-Desktop/" + appVersion_;
  // Empty values suppress the transport's own Accept and Expect headers.
  for (const char* h : {"Content-Type: application/json", agent.c_str(), "Accept:", "Expect:"}) {
    curl_slist* next = curl_slist_append(list, h);
    if (next == nullptr) {
      // A failed append frees the nodes built so far, which list still holds.
      curl_slist_free_all(list);
      return errTelemetryRequestFailed;
    }
    list = next;
  }
  CurlHeaders headers(list);

  const Exchange x = post(ctx, endpoint_, *body, headers.get(), timeout_, loopback_);
  if (x.failure) {
    const Error& f = *x.failure;
    // request_failed passes through as it is. A context deadline or the exchange's own time-out
    // becomes timeout. Everything else, including cancellation, a refused redirect and transport
    // errors, becomes offline.
    if (f.is(errTelemetryRequestFailed)) return f;
    if (f.is(errDeadlineExceeded) || isNetworkTimeout(f)) return Error(errTelemetryTimeout);
    return Error(errTelemetryOffline);
  }
  // Only 202 counts as delivered; 200, or any other status, including a redirect with no target,
  // is relay_status.
  if (x.status != 202) return errTelemetryRelayStatus;
  return {};
}

}  // namespace tovana::api
