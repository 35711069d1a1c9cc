// The instance-manifest check of a cloud workspace address: one unauthenticated GET of
// "/.well-known/tovana.json" with certificate checks on, the whole exchange (redirects and the
// body included) bounded to five seconds, at most 16,384 bytes of manifest. Nothing local is sent.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "api/cloud_manifest.h"
#include "common/context.h"
#include "common/error.h"

namespace tovana::api {

inline constexpr std::chrono::milliseconds kCloudExchangeLimit{5000};

inline constexpr std::string_view kCloudMsgNotChecked = "Cloud address could not be checked.";
inline constexpr std::string_view kCloudMsgNoAnswer = "Tovana Cloud did not respond within five seconds.";
inline constexpr std::string_view kCloudMsgUnsupported = "This address is not a supported Tovana Cloud instance.";
inline constexpr std::string_view kCloudMsgInvalidLaunch = "Tovana Cloud returned an invalid launch address.";
inline constexpr std::string_view kCloudMsgAvailable = "Tovana Cloud is available. No local data was transferred.";

// What one manifest fetch came to, before any judgement of the manifest.
struct CloudFetch {
  enum class Outcome {
    kNotBuilt,  // the request could not be built
    kNoAnswer,  // no final answer: time-out, connection, TLS, cancellation or a refused redirect
    kAnswered,  // a final status line and headers arrived
  };
  Outcome outcome = Outcome::kNoAnswer;
  long status = 0;
  std::string body;     // up to kCloudManifestLimit + 1 bytes, only for a 2xx status
  bool bodyOK = false;  // the whole body arrived within the limit
};

// The HTTP client of the check. The shipped program always uses the platform's trust store;
// `caFile` exists so that tests can trust a throwaway authority of their own, and nothing but
// code that constructs a client can set it.
struct CloudClientOptions {
  std::chrono::milliseconds timeout{0};  // kept when in (0, 5 s], otherwise 5 s
  std::string caFile;                    // PEM file of trusted authorities; empty: platform store
};

class CloudClient {
 public:
  explicit CloudClient(CloudClientOptions options = {});

  std::chrono::milliseconds timeout() const { return options_.timeout; }

  // GETs `url` with only "Accept: application/json", following at most two redirects, each to
  // https on the initial host and port (byte for byte). Never fails: the outcome says how far it got.
  CloudFetch fetchManifest(const Context& ctx, const std::string& url) const;

 private:
  CloudClientOptions options_;
};

struct CloudCheckResult {
  bool ok = false;
  std::string message;
  std::string cloudURL;                           // normalised; set when ok
  std::optional<CloudInstanceManifest> manifest;  // set when ok, launch path normalised
};

// Checks the address as typed. Never fails: every failure is a result with ok false and a message
// for the user.
CloudCheckResult checkCloud(const Context& ctx, const CloudClient& client, std::string_view address);

}  // namespace tovana::api
