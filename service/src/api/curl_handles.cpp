/*
 * Shared libcurl set-up for outbound transfers: ensureCurl initialises the library once per
 * process, and applyTransportRules puts the same restrictions on an easy handle before its
 * transfers.
 */
#include "api/curl_handles.h"

#include <mutex>

namespace tovana::api {

void ensureCurl() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool applyTransportRules(CURL* h, const char* protocols) {
  // Only this option's result is reported; the options after it are set without checking.
  const bool ok = curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, protocols) == CURLE_OK;
  // Keeps libcurl from using signals for its time-outs, which a multi-threaded process needs.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(h, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
#ifdef _WIN32
  // Windows has no CA bundle file: OpenSSL trusts the system's own certificate store.
  curl_easy_setopt(h, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_NATIVE_CA));
#endif
  return ok;
}

}  // namespace tovana::api
