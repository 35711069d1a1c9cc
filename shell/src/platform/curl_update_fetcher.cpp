/*
 * Fetches an update document or package over HTTPS with libcurl, following redirects by hand so
 * each hop keeps the first address's scheme, host and port. get uses one easy handle per hop, all
 * under a single deadline. on_body, the write callback, collects the body into a Transfer up to
 * the caller's byte limit. The first chunk of a 2xx answer reports the announced length through
 * on_start, and each kept chunk reports its size through on_chunk; bodies of other answers are
 * dropped.
 */
#include "platform/curl_update_fetcher.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <memory>
#include <mutex>

namespace tovana::platform {

namespace {

// This counts requests, not only redirects: with the check in get, the first request plus at most
// four redirects are made.
constexpr int kMostRedirects = 5;

void ensure_curl() {
  // curl_global_init runs once per process, even when several updater threads fetch at the same
  // time.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct UrlParts {
  std::string scheme, host, port;
};

std::optional<UrlParts> parts_of(const std::string& url) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), curl_url_cleanup);
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return std::nullopt;
  UrlParts out;
  const std::pair<CURLUPart, std::string*> wanted[] = {
      {CURLUPART_SCHEME, &out.scheme}, {CURLUPART_HOST, &out.host}, {CURLUPART_PORT, &out.port}};
  for (auto [part, dst] : wanted) {
    char* v = nullptr;
    if (curl_url_get(u.get(), part, &v, part == CURLUPART_PORT ? CURLU_DEFAULT_PORT : 0) != CURLUE_OK) {
      return std::nullopt;
    }
    *dst = v;
    curl_free(v);
  }
  for (auto& c : out.host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// State of one request, used by on_body; on_start and on_chunk point at get's parameters, which
// outlive the transfer.
struct Transfer {
  CURL* curl = nullptr;
  uint64_t limit = 0;
  const std::function<void(std::optional<uint64_t>)>* on_start = nullptr;
  const std::function<void(size_t)>* on_chunk = nullptr;
  bool started = false;
  bool over_limit = false;
  bool discard = false;  // the answer is not a 2xx one: its body is not kept
  std::string body;
};

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t len = size * count;
  // Status and length are read on the first chunk, once the headers are in, so a redirect's body
  // never starts the progress events.
  if (!t->started) {
    t->started = true;
    long status = 0;
    curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &status);
    t->discard = status < 200 || status > 299;
    if (!t->discard) {
      curl_off_t length = -1;
      curl_easy_getinfo(t->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
      // A Content-Length over the limit aborts before any byte is kept: returning 0 makes curl
      // stop the transfer with a write error.
      if (length >= 0 && static_cast<uint64_t>(length) > t->limit) {
        t->over_limit = true;
        return 0;
      }
      if (*t->on_start) (*t->on_start)(length >= 0 ? std::optional<uint64_t>(static_cast<uint64_t>(length)) : std::nullopt);
    }
  }
  if (t->discard) return len;
  // Bodies with no length, or a false one, are still capped: with a limit of 100 and 90 bytes
  // kept, a chunk of 20 aborts.
  if (t->body.size() + len > t->limit) {
    t->over_limit = true;
    return 0;
  }
  t->body.append(data, len);
  if (*t->on_chunk) (*t->on_chunk)(len);
  return len;
}

// Loopback addresses never go through a proxy of the environment.
std::string no_proxy_list() {
  const char* env = std::getenv("no_proxy");
  if (env == nullptr || *env == '\0') env = std::getenv("NO_PROXY");
  std::string list = env != nullptr ? env : "";
  // An environment that bypasses the proxy for every host is left as it is.
  if (list == "*") return list;
  if (!list.empty()) list += ",";
  return list + "127.0.0.1,localhost,::1";
}

}  // namespace

Result<std::string> CurlUpdateFetcher::get(const std::string& first_url, std::chrono::milliseconds timeout,
                                           uint64_t limit,
                                           const std::function<void(std::optional<uint64_t>)>& on_start,
                                           const std::function<void(size_t)>& on_chunk) {
  ensure_curl();
  auto origin = parts_of(first_url);
  if (!origin || origin->scheme != "https") return Error("the update address is not an https address");
  // One deadline covers the whole chain, so each hop gets only the time left.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string url = first_url;
  for (int hop = 0;; ++hop) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return Error("the update service did not answer in time");
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> c(curl_easy_init(), curl_easy_cleanup);
    if (!c) return Error("the HTTP client could not start");
    Transfer t;
    t.curl = c.get();
    t.limit = limit;
    t.on_start = &on_start;
    t.on_chunk = &on_chunk;
    char errbuf[CURL_ERROR_SIZE] = {0};
    const std::string no_proxy = no_proxy_list();
    curl_easy_setopt(c.get(), CURLOPT_URL, url.c_str());
    // Only https may be used, and curl follows no redirect itself, so every hop passes the host
    // check below.
    curl_easy_setopt(c.get(), CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(c.get(), CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(c.get(), CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c.get(), CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(c.get(), CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c.get(), CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
    // Connecting may take at most 10 s, or less when less time is left: with 3000 ms left, both
    // limits are 3000 ms.
    curl_easy_setopt(c.get(), CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(std::min<int64_t>(left.count(), 10000)));
    curl_easy_setopt(c.get(), CURLOPT_NOPROXY, no_proxy.c_str());
    curl_easy_setopt(c.get(), CURLOPT_USERAGENT, "tovana-desktop-updater");
    curl_easy_setopt(c.get(), CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(c.get(), CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(c.get(), CURLOPT_WRITEDATA, &t);
    if (!ca_file_.empty()) {
      curl_easy_setopt(c.get(), CURLOPT_CAINFO, ca_file_.c_str());
    } else {
#ifdef _WIN32
      // OpenSSL on Windows has no trust store of its own: the system's authorities are used.
      curl_easy_setopt(c.get(), CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_NATIVE_CA));
#endif
    }
    CURLcode rc = curl_easy_perform(c.get());
    // This is checked before rc, since an abort in on_body shows up as a write error from curl.
    if (t.over_limit) return Error("the update service sent more than an update may hold");
    if (rc == CURLE_OPERATION_TIMEDOUT) return Error("the update service did not answer in time");
    if (rc != CURLE_OK) return Error(std::string(*errbuf ? errbuf : curl_easy_strerror(rc)));
    long status = 0;
    curl_easy_getinfo(c.get(), CURLINFO_RESPONSE_CODE, &status);
    if (status >= 300 && status <= 399) {
      char* next = nullptr;
      curl_easy_getinfo(c.get(), CURLINFO_REDIRECT_URL, &next);
      if (next == nullptr) return errorf("the update service answered with HTTP status {}", status);
      auto to = parts_of(next);
      if (!to || to->scheme != "https" || to->host != origin->host || to->port != origin->port) {
        return Error("the update service redirected to another host");
      }
      if (hop + 1 >= kMostRedirects) return Error("the update service redirected too often");
      url = next;
      continue;
    }
    if (status < 200 || status > 299) return errorf("the update service answered with HTTP status {}", status);
    // An empty 2xx body never reached on_body, so the start is reported here with a length of 0.
    if (!t.started && on_start) on_start(std::optional<uint64_t>(0));
    return std::move(t.body);
  }
}

}  // namespace tovana::platform
