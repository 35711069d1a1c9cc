// The outbound analytics queue's rows in the workspace: the preference, the queued events with
// their lifetime and their bound, and what delivery reads and deletes. Every function expects the
// caller to hold Store::telemetryMu (the Vault's shared lock before it, the lease after it).
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "storage/store.h"

namespace tovana::storage {

inline constexpr int64_t kTelemetryQueueLimit = 1000;
inline constexpr std::chrono::seconds kTelemetryEventLifetime{2592000};  // 30 days

// "enabled" or "disabled"; "disabled" also deletes every queued event in the same transaction.
Status writeTelemetryPreference(const Context& ctx, Store& store, std::string_view preference);
// Queues an event (already valid) when analytics are enabled: true when a row was written. The
// newest kTelemetryQueueLimit queued events stay.
Result<bool> queueTelemetryEvent(const Context& ctx, Store& store, std::string_view name,
                                 const std::string& propertiesJSON);
// The number of queued events, after expired ones were removed.
Result<int64_t> countQueuedTelemetry(const Context& ctx, Store& store);

struct QueuedTelemetryEvent {
  std::string id, name, propertiesJSON;
};
// Up to `limit` of the oldest queued events, after expired ones were removed; none unless
// analytics are enabled.
Result<std::vector<QueuedTelemetryEvent>> readQueuedTelemetry(const Context& ctx, Store& store, int64_t limit);
// Deletes the delivered events; fails when any of them was no longer queued.
Status deleteDeliveredTelemetry(const Context& ctx, Store& store, const std::vector<std::string>& ids);

}  // namespace tovana::storage
