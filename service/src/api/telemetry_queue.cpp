#include "api/telemetry_queue.h"

#include <nlohmann/json.hpp>

#include <mutex>

#include "common/ids.h"
#include "storage/setup.h"

namespace tovana::api {

namespace tc = telemetry_contract;
using storage::Conn;
using storage::Store;
using storage::StorePtr;
using storage::Vault;

nlohmann::ordered_json toJSON(const TelemetryStatus& s) {
  nlohmann::ordered_json j;
  j["preference"] = s.preference;
  j["queued"] = s.queued;
  return j;
}

namespace {

// The unlocked forms: the caller holds store.telemetryMu.

Status setTelemetryPreference(const Context& ctx, Store& store, std::string_view preference) {
  if (preference != "enabled" && preference != "disabled") {
    return Error("telemetry preference must be enabled or disabled");
  }
  return store.transaction(ctx, [&](Conn& c) -> Status {
    TOVANA_TRY(c.run("UPDATE installations SET telemetry_preference = ?, updated_at = ?", preference,
                     store.nowText()));
    if (c.changes() != 1) return Error("desktop installation is not configured");
    if (preference == "disabled") {
      if (auto d = c.run("DELETE FROM telemetry_events WHERE status = 'queued'"); !d.ok()) {
        return d.error().wrap("clear disabled telemetry queue");
      }
    }
    return {};
  });
}

Result<bool> queueTelemetry(const Context& ctx, Store& store, std::string_view name, const tc::Properties& props) {
  if (auto invalid = tc::ValidateEvent(name, props)) return Error(*invalid);
  TOVANA_ASSIGN(storage::BootstrapResponse boot, storage::Bootstrap(ctx, store));
  if (boot.telemetry != "enabled") return false;

  TOVANA_ASSIGN(std::string id, newID());
  const std::string propertiesJSON = props.is_null() ? std::string("{}") : props.dump();
  const Instant now = store.now();
  const std::string createdAt = formatTimestamp(now);
  const std::string expiresAt = formatTimestamp(now + kTelemetryEventLifetime);

  TOVANA_ASSIGN(auto lease, store.lease(ctx));
  Conn& c = lease.conn();
  if (auto b = c.exec("BEGIN IMMEDIATE"); !b.ok()) return b.error().wrap("queue telemetry event");
  auto fail = [&](const Error& e, std::string_view context) -> Error {
    (void)c.exec("ROLLBACK");
    return e.wrap(context);
  };
  if (auto ins = c.run("INSERT INTO telemetry_events(id, installation_id, name, properties_json, status, created_at, "
                       "expires_at) VALUES (?, ?, ?, ?, 'queued', ?, ?)",
                       id, boot.installationID, name, propertiesJSON, createdAt, expiresAt);
      !ins.ok()) {
    return fail(ins.error(), "queue telemetry event");
  }
  // The newest events stay: everything queued beyond them goes in the same transaction.
  if (auto cut = c.run("DELETE FROM telemetry_events WHERE id IN (SELECT id FROM telemetry_events "
                       "WHERE status = 'queued' ORDER BY created_at DESC, id DESC LIMIT -1 OFFSET ?)",
                       kTelemetryQueueLimit);
      !cut.ok()) {
    return fail(cut.error(), "bound telemetry queue");
  }
  if (auto cm = c.exec("COMMIT"); !cm.ok()) return fail(cm.error(), "commit telemetry event");
  return true;
}

Result<TelemetryStatus> telemetryStatus(const Context& ctx, Store& store) {
  TOVANA_ASSIGN(storage::BootstrapResponse boot, storage::Bootstrap(ctx, store));
  TelemetryStatus out{boot.telemetry, 0};
  if (!boot.setupComplete) return out;
  TOVANA_ASSIGN(auto lease, store.lease(ctx));
  Conn& c = lease.conn();
  TOVANA_TRY(c.run("DELETE FROM telemetry_events WHERE expires_at < ?", store.nowText()));
  TOVANA_ASSIGN(out.queued, c.queryInt("SELECT COUNT(*) FROM telemetry_events WHERE status = 'queued'"));
  return out;
}

}  // namespace

Status SetTelemetryPreference(const Context& ctx, Store& store, std::string_view preference) {
  std::lock_guard<std::mutex> lock(store.telemetryMu);
  return setTelemetryPreference(ctx, store, preference);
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
  if (queued.ok() && *queued && trigger) trigger();
}

void queueWorkspaceOpened(const Context& ctx, Vault& vault, const std::optional<storage::Profile>& active,
                          const std::function<void()>& trigger) {
  const char* mode = active && active->kind == "cloud" ? "cloud" : "local";
  queueTelemetry(ctx, vault, "workspace_opened", {{"mode", mode}}, trigger);
}

}  // namespace tovana::api
