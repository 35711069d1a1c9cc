/*
 * Keeps the workspace's outbound telemetry queue in the telemetry_events table. The installation's
 * preference decides whether events are queued or read, and each queued event carries an expiry.
 * Every insert trims the queue to its newest kTelemetryQueueLimit events in the same transaction.
 * Counting and reading first sweep expired rows. Delivery reads the oldest events first and then
 * deletes exactly the ids it delivered.
 */
#include "storage/telemetry_queue.h"

#include "common/ids.h"
#include "storage/setup.h"

namespace tovana::storage {

Status writeTelemetryPreference(const Context& ctx, Store& store, std::string_view preference) {
  // Any other text is refused before the store is touched, so only these two values ever reach the
  // column.
  if (preference != "enabled" && preference != "disabled") {
    return Error("telemetry preference must be enabled or disabled");
  }
  return store.transaction(ctx, [&](Conn& c) -> Status {
    TOVANA_TRY(c.run("UPDATE installations SET telemetry_preference = ?, updated_at = ?", preference,
                     store.nowText()));
    // The UPDATE has no WHERE and expects exactly one installation row; zero or several rows
    // return an error from inside the transaction.
    if (c.changes() != 1) return Error("desktop installation is not configured");
    if (preference == "disabled") {
      // Only queued rows go; rows with any other status stay.
      if (auto d = c.run("DELETE FROM telemetry_events WHERE status = 'queued'"); !d.ok()) {
        return d.error().wrap("clear disabled telemetry queue");
      }
    }
    return {};
  });
}

Result<bool> queueTelemetryEvent(const Context& ctx, Store& store, std::string_view name,
                                 const std::string& propertiesJSON) {
  TOVANA_ASSIGN(BootstrapResponse boot, Bootstrap(ctx, store));
  // Any preference other than enabled answers false without writing, not an error.
  if (boot.telemetry != "enabled") return false;

  TOVANA_ASSIGN(std::string id, newID());
  const Instant now = store.now();
  const std::string createdAt = formatTimestamp(now);
  // The expiry is the creation instant plus kTelemetryEventLifetime, so an event queued now
  // expires 30 days later.
  const std::string expiresAt = formatTimestamp(now + kTelemetryEventLifetime);

  TOVANA_ASSIGN(auto lease, store.lease(ctx));
  Conn& c = lease.conn();
  auto tx = Transaction::begin(c);
  if (!tx.ok()) return tx.error().wrap("queue telemetry event");
  if (auto ins = c.run("INSERT INTO telemetry_events(id, installation_id, name, properties_json, status, created_at, "
                       "expires_at) VALUES (?, ?, ?, ?, 'queued', ?, ?)",
                       id, boot.installationID, name, propertiesJSON, createdAt, expiresAt);
      !ins.ok()) {
    return ins.error().wrap("queue telemetry event");
  }
  // The newest events stay: everything queued beyond them goes in the same transaction.
  if (auto cut = c.run("DELETE FROM telemetry_events WHERE id IN (SELECT id FROM telemetry_events "
                       "WHERE status = 'queued' ORDER BY created_at DESC, id DESC LIMIT -1 OFFSET ?)",
                       kTelemetryQueueLimit);
      !cut.ok()) {
    return cut.error().wrap("bound telemetry queue");
  }
  if (auto cm = tx->commit(); !cm.ok()) return cm.error().wrap("commit telemetry event");
  return true;
}

Result<int64_t> countQueuedTelemetry(const Context& ctx, Store& store) {
  TOVANA_ASSIGN(auto lease, store.lease(ctx));
  Conn& c = lease.conn();
  // Expired rows of any status go before counting, compared as text against nowText.
  TOVANA_TRY(c.run("DELETE FROM telemetry_events WHERE expires_at < ?", store.nowText()));
  return c.queryInt("SELECT COUNT(*) FROM telemetry_events WHERE status = 'queued'");
}

Result<std::vector<QueuedTelemetryEvent>> readQueuedTelemetry(const Context& ctx, Store& store, int64_t limit) {
  std::vector<QueuedTelemetryEvent> out;
  TOVANA_ASSIGN(auto lease, store.lease(ctx));
  Conn& c = lease.conn();
  {
    TOVANA_ASSIGN(Stmt pref, c.prepare("SELECT telemetry_preference FROM installations LIMIT 1"));
    TOVANA_ASSIGN(bool row, pref.step());
    // No installation row, or any preference but enabled, returns an empty list rather than an
    // error.
    if (!row || pref.text(0) != "enabled") return out;
  }
  TOVANA_TRY(c.run("DELETE FROM telemetry_events WHERE expires_at < ?", store.nowText()));
  TOVANA_ASSIGN(Stmt q, c.prepare("SELECT id, name, properties_json FROM telemetry_events WHERE status = 'queued' "
                                  "ORDER BY created_at, id LIMIT ?"));
  q.bind(1, limit);
  while (true) {
    TOVANA_ASSIGN(bool row, q.step());
    if (!row) break;
    out.push_back({q.text(0), q.text(1), q.text(2)});
  }
  return out;
}

Status deleteDeliveredTelemetry(const Context& ctx, Store& store, const std::vector<std::string>& ids) {
  std::string sql = "DELETE FROM telemetry_events WHERE status = 'queued' AND id IN (";
  for (size_t i = 0; i < ids.size(); ++i) sql += i == 0 ? "?" : ",?";
  sql += ")";
  TOVANA_ASSIGN(auto lease, store.lease(ctx));
  Conn& c = lease.conn();
  TOVANA_ASSIGN(Stmt del, c.prepare(sql));
  for (size_t i = 0; i < ids.size(); ++i) del.bind(static_cast<int>(i + 1), ids[i]);
  TOVANA_TRY(del.exec());
  // An id no longer queued, or an id given twice, leaves the count short: three ids with two
  // deletions fail. No transaction wraps the statement here, so the deletions already made remain.
  if (c.changes() != static_cast<int64_t>(ids.size())) {
    return Error("telemetry acknowledgement was incomplete");
  }
  return {};
}

}  // namespace tovana::storage
