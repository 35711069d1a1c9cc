/*
 * Keeps the analytics preference, the event queue and its status on top of storage, in two layers:
 * the Store forms take store.telemetryMu for their whole run and call the unlocked helpers in the
 * anonymous namespace, and the Vault forms reach the store through withStoreShared and then call
 * the Store forms. The side-effect form queueTelemetry drops every failure and calls the caller's
 * trigger only when a row was written.
 */
#include "api/telemetry_queue.h"

#include <nlohmann/json.hpp>

#include <mutex>

#include "storage/setup.h"
#include "storage/telemetry_queue.h"

namespace tovana::api {

namespace tc = telemetry_contract;
using storage::Store;
using storage::StorePtr;
using storage::Vault;

// ordered_json keeps the keys in insertion order, so "preference" always comes before "queued".
nlohmann::ordered_json toJSON(const TelemetryStatus& s) {
  nlohmann::ordered_json j;
  j["preference"] = s.preference;
  j["queued"] = s.queued;
  return j;
}

namespace {

// The unlocked forms: the caller holds store.telemetryMu.

Result<bool> queueTelemetry(const Context& ctx, Store& store, std::string_view name, const tc::Properties& props) {
  // ValidateEvent yields a message only for an invalid event, and that message becomes the error,
  // so nothing reaches storage.
  if (auto invalid = tc::ValidateEvent(name, props)) return Error(*invalid);
  // Null properties are stored as the text "{}", so a later parse of the row gives an empty
  // object.
  return storage::queueTelemetryEvent(ctx, store, name, props.is_null() ? std::string("{}") : props.dump());
}

Result<TelemetryStatus> telemetryStatus(const Context& ctx, Store& store) {
  TOVANA_ASSIGN(storage::BootstrapResponse boot, storage::Bootstrap(ctx, store));
  TelemetryStatus out{boot.telemetry, 0};
  // Before setup is complete the queue is not counted and queued stays 0; only the preference from
  // the bootstrap is reported.
  if (!boot.setupComplete) return out;
  TOVANA_ASSIGN(out.queued, storage::countQueuedTelemetry(ctx, store));
  return out;
}

}  // namespace

Status SetTelemetryPreference(const Context& ctx, Store& store, std::string_view preference) {
  std::lock_guard<std::mutex> lock(store.telemetryMu);
  return storage::writeTelemetryPreference(ctx, store, preference);
}

Result<bool> QueueTelemetry(const Context& ctx, Store& store, std::string_view name, const tc::Properties& props) {
  std::lock_guard<std::mutex> lock(store.telemetryMu);
  return queueTelemetry(ctx, store, name, props);
}

Result<TelemetryStatus> GetTelemetryStatus(const Context& ctx, Store& store) {
  std::lock_guard<std::mutex> lock(store.telemetryMu);
  return telemetryStatus(ctx, store);
}

Status SetTelemetryPreference(const Context& ctx, Vault& vault, std::string_view preference) {
  return vault.withStoreShared([&](const StorePtr& s) { return SetTelemetryPreference(ctx, *s, preference); });
}

Result<bool> QueueTelemetry(const Context& ctx, Vault& vault, std::string_view name, const tc::Properties& props) {
  return vault.withStoreShared([&](const StorePtr& s) { return QueueTelemetry(ctx, *s, name, props); });
}

Result<TelemetryStatus> GetTelemetryStatus(const Context& ctx, Vault& vault) {
  return vault.withStoreShared([&](const StorePtr& s) { return GetTelemetryStatus(ctx, *s); });
}

void queueTelemetry(const Context& ctx, Vault& vault, std::string_view name, const tc::Properties& properties,
                    const std::function<void()>& trigger) {
  auto queued = QueueTelemetry(ctx, vault, name, properties);
  // A failure, a false result (no row written) or an empty trigger all skip the wake-up, and the
  // result is dropped so the calling route never fails.
  if (queued.ok() && *queued && trigger) trigger();
}

void queueWorkspaceOpened(const Context& ctx, Vault& vault, const std::optional<storage::Profile>& active,
                          const std::function<void()>& trigger) {
  // "cloud" only for an active profile whose kind is "cloud"; no active profile or any other kind
  // gives "local".
  const char* mode = active && active->kind == "cloud" ? "cloud" : "local";
  queueTelemetry(ctx, vault, "workspace_opened", {{"mode", mode}}, trigger);
}

}  // namespace tovana::api
