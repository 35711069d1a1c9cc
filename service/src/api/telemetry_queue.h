// The analytics preference and the outbound event queue for the routes: events checked against
// the contract and queued (storage/telemetry_queue.h keeps their rows) only while analytics are
// "enabled". Locks: the Vault's shared lock, then Store::telemetryMu, then the lease.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/context.h"
#include "common/error.h"
#include "storage/profiles.h"
#include "storage/store.h"
#include "storage/vault.h"
#include "telemetry_contract/contract.h"

namespace tovana::api {

struct TelemetryStatus {
  std::string preference;
  int64_t queued = 0;
};
nlohmann::ordered_json toJSON(const TelemetryStatus& s);

// Store forms: each takes store.telemetryMu for its whole run.
// "enabled" or "disabled"; "disabled" also deletes every queued event.
Status SetTelemetryPreference(const Context& ctx, storage::Store& store, std::string_view preference);
// Validates the event, then queues it when analytics are enabled: true when a row was written.
Result<bool> QueueTelemetry(const Context& ctx, storage::Store& store, std::string_view name,
                            const telemetry_contract::Properties& properties);
// The preference and the number of queued events, after expired ones were removed.
Result<TelemetryStatus> GetTelemetryStatus(const Context& ctx, storage::Store& store);

// Vault forms: the vault's shared lock for the whole run; errVaultLocked unless unlocked.
Status SetTelemetryPreference(const Context& ctx, storage::Vault& vault, std::string_view preference);
Result<bool> QueueTelemetry(const Context& ctx, storage::Vault& vault, std::string_view name,
                            const telemetry_contract::Properties& properties);
Result<TelemetryStatus> GetTelemetryStatus(const Context& ctx, storage::Vault& vault);

// For routes that report an event as a side effect: never fails the caller. Does nothing unless
// analytics are enabled and the workspace is unlocked; after a queued event runs `trigger` (the
// delivery worker's wake-up) when one is given.
void queueTelemetry(const Context& ctx, storage::Vault& vault, std::string_view name,
                    const telemetry_contract::Properties& properties, const std::function<void()>& trigger = {});
// "workspace_opened" with "mode" "cloud" for an active cloud profile, else "local".
void queueWorkspaceOpened(const Context& ctx, storage::Vault& vault, const std::optional<storage::Profile>& active,
                          const std::function<void()>& trigger = {});

}  // namespace tovana::api
