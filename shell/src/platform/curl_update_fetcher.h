// HTTPS for the updater on libcurl, on every platform: certificate and host checks on (the
// system's authorities: on Windows its own store), https only, redirects followed only within the
// same host and port, a time-out over the whole exchange, a bound on the body and its progress.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "platform/updates.h"

namespace tovana::platform {

class CurlUpdateFetcher : public UpdateFetcher {
 public:
  CurlUpdateFetcher() = default;
  Result<std::string> get(const std::string& url, std::chrono::milliseconds timeout, uint64_t limit,
                          const std::function<void(std::optional<uint64_t>)>& on_start,
                          const std::function<void(size_t)>& on_chunk) override;

 protected:
  // A PEM file of trusted authorities in place of the system's; set only by the tests' subclass.
  std::string ca_file_;
};

}  // namespace tovana::platform
