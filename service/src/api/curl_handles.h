// The libcurl ground shared by the service's two outbound HTTP clients (the cloud-address check
// and telemetry delivery): the library's one-time global set-up, owning handles, and the
// transport rules both apply to every transfer.
#pragma once

#include <curl/curl.h>

#include <memory>

namespace tovana::api {

// curl_global_init once per process (thread-safe).
void ensureCurl();

// CURL and CURLM are both void in the library's headers, so the multi handle has its own deleter.
struct CurlDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct CurlMultiDeleter {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};
using CurlEasy = std::unique_ptr<CURL, CurlDeleter>;
using CurlMulti = std::unique_ptr<CURLM, CurlMultiDeleter>;
using CurlUrl = std::unique_ptr<CURLU, CurlDeleter>;
using CurlHeaders = std::unique_ptr<curl_slist, CurlDeleter>;

// The rules of every outbound transfer: only `protocols` (e.g. "https"), no signals, redirects
// never followed by the library (the callers judge each one), the peer's certificate and name
// verified, and TLS 1.2 or later. False when the protocol list could not be set.
bool applyTransportRules(CURL* h, const char* protocols);

}  // namespace tovana::api
