// The relay client: the only code that sends analytics off the computer. It posts one validated
// batch to the configured relay over HTTPS (plain HTTP only to a loopback relay), refuses
// redirects, bounds every exchange to 5 seconds and reports failures as delivery codes.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "telemetry_contract/contract.h"

namespace tovana::api {

using telemetry_contract::Event;

// Delivery failures, one identity per code; the text is "telemetry delivery failed: " + code.
extern const Sentinel errTelemetryInvalidBatch;    // invalid_batch
extern const Sentinel errTelemetryInvalidEvent;    // invalid_event
extern const Sentinel errTelemetryRequestFailed;   // request_failed
extern const Sentinel errTelemetryTimeout;         // timeout
extern const Sentinel errTelemetryOffline;         // offline
extern const Sentinel errTelemetryRelayStatus;     // relay_status

// The code of the delivery failure that err is or wraps, if any.
std::optional<std::string> telemetryDeliveryCode(const Error& err);

// What the delivery pass needs of a relay client.
class TelemetrySender {
 public:
  virtual ~TelemetrySender() = default;
  virtual Status Send(const Context& ctx, const std::vector<Event>& events) = 0;
};

// Settings of the HTTP exchange a caller may hand in; a time-out outside (0, 5 s] becomes 5 s.
struct TelemetryHttpClient {
  std::chrono::milliseconds timeout{0};
};

inline constexpr std::chrono::milliseconds kTelemetryMaxTimeout{5000};
inline constexpr size_t kTelemetryMaxBodyBytes = 65536;
inline constexpr size_t kTelemetryMaxAnswerBytes = 4096;

class TelemetryClient : public TelemetrySender {
 public:
  Status Send(const Context& ctx, const std::vector<Event>& events) override;

  const std::string& endpoint() const { return endpoint_; }
  const std::string& appVersion() const { return appVersion_; }
  const std::string& platform() const { return platform_; }
  std::chrono::milliseconds timeout() const { return timeout_; }

 private:
  friend Result<std::shared_ptr<TelemetryClient>> NewTelemetryClient(std::string_view, std::string_view,
                                                                      std::string_view,
                                                                      std::optional<TelemetryHttpClient>);
  TelemetryClient() = default;

  std::string endpoint_;
  std::string appVersion_;
  std::string platform_;
  std::chrono::milliseconds timeout_{kTelemetryMaxTimeout};
  bool loopback_ = false;
};

// Fails with "telemetry endpoint is invalid", "telemetry endpoint must use HTTPS" or
// "telemetry client metadata is invalid".
Result<std::shared_ptr<TelemetryClient>> NewTelemetryClient(std::string_view endpoint, std::string_view appVersion,
                                                            std::string_view platform,
                                                            std::optional<TelemetryHttpClient> httpClient);

// "localhost" in any ASCII letter case, or an IPv4/IPv6 loopback address (IPv4-mapped included).
bool isLoopbackHost(std::string_view host);

// Raised by the HTTP layer when the network exchange ran out of time.
extern const Sentinel errNetworkTimeout;
bool isNetworkTimeout(const Error& err);

}  // namespace tovana::api
