/*
 * Fetches a cloud instance's manifest and judges it. checkCloud normalises the address and has
 * CloudClient::fetchManifest perform the GET with libcurl. It then checks the status, body
 * completeness, the parsed manifest's fixed fields and its launch path, in that order, and turns
 * each failure into a message. The fetch drives one easy handle through a loop that judges
 * redirects itself; onHeader, onBody and onProgress share one Transfer record, which is reset
 * before each request.
 */
#include "api/cloud_check.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <boost/url.hpp>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "api/curl_handles.h"
#include "common/text.h"
#include "storage/profiles.h"

namespace tovana::api {
namespace {

// Only these statuses send the loop to the Location header; any other status, 300 and 304
// included, is taken as the final answer.
bool isFollowedRedirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// One response as the callbacks see it.
struct Transfer {
  // Read by onProgress, so a cancelled context aborts a transfer that is already running.
  const Context* ctx = nullptr;
  long status = 0;
  // Set at the blank line that ends a header block of status 200 or above; fetchManifest treats
  // its absence as no answer.
  bool headersDone = false;
  bool haveLocation = false;
  std::string location;
  std::string body;
  bool overLimit = false;
};

// Strips CR, LF, spaces and tabs from the end but only spaces and tabs from the start.
std::string_view trimLine(std::string_view s) {
  while (!s.empty() && (s.back() == '\r' || s.back() == '\n' || s.back() == ' ' || s.back() == '\t')) {
    s.remove_suffix(1);
  }
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  return s;
}

size_t onHeader(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t len = size * count;
  if (t->headersDone) return len;  // trailers after the body change nothing
  std::string_view line = trimLine(std::string_view(data, len));
  if (line.substr(0, 5) == "HTTP/") {
    // A new status line: an interim (1xx) block may come before the final one.
    t->status = 0;
    t->haveLocation = false;
    t->location.clear();
    size_t sp = line.find(' ');
    // Needs three characters after the first space: "HTTP/1.1 200 OK" has sp 8, digits at 9 to 11
    // and gives 200. A non-digit there returns 0, which makes libcurl abort the transfer.
    if (sp != std::string_view::npos && line.size() >= sp + 4) {
      long code = 0;
      for (size_t i = sp + 1; i < sp + 4; ++i) {
        if (line[i] < '0' || line[i] > '9') return 0;
        code = code * 10 + (line[i] - '0');
      }
      t->status = code;
    }
    return len;
  }
  // A blank line after a 1xx block, or after a block with no readable status (status 0), keeps
  // reading, because a final block follows.
  if (line.empty()) {
    if (t->status >= 200) {
      t->headersDone = true;
      // Only a 2xx body is ever read; anything else is decided by its status line and headers.
      if (t->status < 200 || t->status > 299) return 0;
    }
    return len;
  }
  size_t colon = line.find(':');
  // Only the first Location of the current block counts; the status-line branch clears it, so a
  // 1xx block's header is never carried over.
  if (colon != std::string_view::npos && !t->haveLocation && equalFold(line.substr(0, colon), "location")) {
    t->haveLocation = true;
    t->location = std::string(trimLine(line.substr(colon + 1)));
  }
  return len;
}

size_t onBody(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t len = size * count;
  // One byte past the limit is kept, so that size above the limit marks an oversize body. With
  // 16,000 bytes held, a 1,000-byte chunk stores 385, the size reaches 16,385, overLimit is set
  // and returning 0 aborts.
  const size_t room = kCloudManifestLimit + 1 - t->body.size();
  t->body.append(data, std::min(len, room));
  if (t->body.size() > kCloudManifestLimit) {
    t->overLimit = true;
    return 0;  // more than the manifest may hold: stop reading
  }
  return len;
}

int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  // A nonzero return aborts the transfer, so cancellation is noticed during the transfer and not
  // only when it times out.
  return t->ctx->done() ? 1 : 0;
}

// Loopback addresses are never sent through a proxy from the environment.
std::string noProxyList() {
  // The lowercase variable is read first; an unset or empty value falls through to the uppercase
  // one.
  const char* env = std::getenv("no_proxy");
  if (env == nullptr || *env == '\0') env = std::getenv("NO_PROXY");
  std::string list = env != nullptr ? env : "";
  // A lone asterisk already bypasses the proxy for every host, so nothing is appended.
  if (list == "*") return list;
  if (!list.empty()) list += ",";
  return list + "localhost,127.0.0.1,::1";
}

}  // namespace

CloudClient::CloudClient(CloudClientOptions options) : options_(std::move(options)) {
  if (options_.timeout <= std::chrono::milliseconds::zero() || options_.timeout > kCloudExchangeLimit) {
    options_.timeout = kCloudExchangeLimit;
  }
}

CloudFetch CloudClient::fetchManifest(const Context& ctx, const std::string& url) const {
  using Clock = std::chrono::steady_clock;
  CloudFetch out;
  // The context's deadline wins when it is earlier, so the whole loop, redirects included, stays
  // within both bounds.
  Clock::time_point deadline = Clock::now() + options_.timeout;
  if (auto d = ctx.deadline(); d && *d < deadline) deadline = *d;

  ensureCurl();
  // The URL is parsed twice: the boost form resolves redirects and supplies the host for
  // comparison, and the CURLU handle is what libcurl connects to.
  auto initial = boost::urls::parse_absolute_uri(url);
  CurlUrl target(curl_url());
  CurlEasy h(curl_easy_init());
  CurlHeaders headers(curl_slist_append(nullptr, "Accept: application/json"));
  // Any parse or allocation failure here gives kNotBuilt; every later early return keeps the
  // default kNoAnswer.
  if (!initial || !target || !h || !headers || curl_url_set(target.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) {
    out.outcome = CloudFetch::Outcome::kNotBuilt;
    return out;
  }
  const std::string initialHost(initial->encoded_host_and_port());
  const std::string noProxy = noProxyList();

  Transfer t;
  t.ctx = &ctx;
  CURL* c = h.get();
  (void)applyTransportRules(c, "https");  // redirects are judged below, one by one
  curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  if (!options_.caFile.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, options_.caFile.c_str());
  curl_easy_setopt(c, CURLOPT_NOPROXY, noProxy.c_str());
  // Headers from a proxy's CONNECT reply are kept from onHeader, so a proxy's 200 is never taken
  // for the server's status line.
  curl_easy_setopt(c, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  // Progress callbacks are off by default in libcurl; turning them on lets onProgress see
  // cancellation.
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, onProgress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);

  boost::urls::url current(*initial);
  for (int requests = 1;; ++requests) {
    // This is recomputed before each request, so later requests get only the time left. Zero or
    // less ends the loop, since libcurl reads a zero timeout as no limit.
    auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (remaining.count() <= 0 || ctx.done()) return out;
    // A fresh record per request keeps a redirect's status, Location and body out of the next
    // request; ctx is set again because the reset clears it.
    t = Transfer{};
    t.ctx = &ctx;
    curl_easy_setopt(c, CURLOPT_CURLU, target.get());
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(remaining.count()));
    CURLcode rc = curl_easy_perform(c);
    // A time-out, a connection or TLS failure, cancellation or a malformed status line all stop
    // before a final header block and end here as kNoAnswer.
    if (!t.headersDone) return out;

    if (isFollowedRedirect(t.status) && t.haveLocation && !t.location.empty()) {
      // At most two redirects, each to https on exactly the initial host and port; never with
      // user information, so no credentials can be sent.
      auto ref = boost::urls::parse_uri_reference(t.location);
      // requests counts the current request, so Location headers on requests 1 and 2 are followed
      // and one on request 3 gives up.
      if (!ref || requests >= 3) return out;
      boost::urls::url next;
      if (!boost::urls::resolve(current, *ref, next)) return out;
      // Only the scheme is lowercased; host and port are compared in encoded form, so a host
      // differing in letter case, or an explicit default port, is refused.
      if (asciiLower(next.scheme()) != "https" || next.encoded_host_and_port() != initialHost || next.has_userinfo()) {
        return out;
      }
      next.remove_fragment();
      CurlUrl nextTarget(curl_url());
      if (!nextTarget || curl_url_set(nextTarget.get(), CURLUPART_URL, std::string(next.buffer()).c_str(), 0) != CURLUE_OK) {
        return out;
      }
      // The new handle is installed before the move below frees the old one, so the easy handle
      // never points at a freed CURLU.
      curl_easy_setopt(c, CURLOPT_CURLU, nextTarget.get());
      target = std::move(nextTarget);
      current = std::move(next);
      continue;
    }

    out.outcome = CloudFetch::Outcome::kAnswered;
    out.status = t.status;
    // A non-2xx answer keeps no body. A 2xx body counts as complete only when libcurl finished
    // cleanly and onBody did not cut it off.
    if (t.status >= 200 && t.status <= 299) {
      out.bodyOK = rc == CURLE_OK && !t.overLimit;
      out.body = std::move(t.body);
    }
    return out;
  }
}

CloudCheckResult checkCloud(const Context& ctx, const CloudClient& client, std::string_view address) {
  CloudCheckResult r;
  auto normalized = storage::normalizeCloudURL(address);
  if (!normalized.ok()) {
    r.message = normalized.error().text();
    return r;
  }
  CloudFetch f = client.fetchManifest(ctx, *normalized + std::string(kCloudManifestPath));
  switch (f.outcome) {
    case CloudFetch::Outcome::kNotBuilt: r.message = kCloudMsgNotChecked; return r;
    case CloudFetch::Outcome::kNoAnswer: r.message = kCloudMsgNoAnswer; return r;
    case CloudFetch::Outcome::kAnswered: break;
  }
  // A 3xx without a usable Location header also lands here and is reported with its number.
  if (f.status < 200 || f.status > 299) {
    r.message = fmt::format("Tovana Cloud returned status {}.", f.status);
    return r;
  }
  if (!f.bodyOK) {
    r.message = kCloudMsgInvalidManifest;
    return r;
  }
  auto manifest = parseCloudManifest(f.body);
  if (!manifest.ok()) {
    r.message = kCloudMsgInvalidManifest;
    return r;
  }
  CloudInstanceManifest& m = *manifest;
  // All four values must match exactly; a member the manifest lacks keeps its default (0 or empty)
  // and so fails here.
  if (m.schemaVersion != 1 || m.product != "tovana-cloud" || m.connectionMode != "external-browser" ||
      m.desktopDataSync != "none") {
    r.message = kCloudMsgUnsupported;
    return r;
  }
  auto launch = storage::normalizeLaunchPath(m.launchPath);
  if (!launch.ok()) {
    r.message = kCloudMsgInvalidLaunch;
    return r;
  }
  // The normalised launch path replaces the one served, so callers only ever see the checked form.
  m.launchPath = *launch;
  r.ok = true;
  r.message = kCloudMsgAvailable;
  r.cloudURL = *normalized;
  r.manifest = std::move(m);
  return r;
}

}  // namespace tovana::api
