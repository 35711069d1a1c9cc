/*
 * Handles the telemetry preference, event queue and queue status routes by calling the vault
 * directly, without LocalRoutes. A body that does not parse gives 400 with errInvalidBody's text.
 * Preference and queue failures go through writeQueueFailure, which turns a locked vault into 423.
 */
#include "api/routes_telemetry.h"

#include "api/answers.h"
#include "api/json.h"
#include "api/telemetry_queue.h"
#include "storage/vault.h"

namespace tovana::api {

namespace {

// Failures of the preference and queue operations: 423 for a locked workspace, else the text.
void writeQueueFailure(Response& res, const Error& err) {
  if (err.is(storage::errVaultLocked)) {
    writeLocked(res);
  } else {
    // The code is left empty and the text is the operation's own.
    writeError(res, 400, "", err.text());
  }
}

void privacy(const ServiceDeps& deps, Request& req, Response& res) {
  std::string preference;
  JsonFields fields;
  // Only the telemetry member is bound; SetTelemetryPreference judges its value, not this route.
  fields.text("telemetry", &preference);
  if (!readJSON(req, fields).ok()) {
    writeError(res, 400, "", errInvalidBody.text);
    return;
  }
  if (auto s = SetTelemetryPreference(req.ctx, *deps.vault, preference); !s.ok()) {
    writeQueueFailure(res, s.error());
    return;
  }
  writeEmpty(res, 204);
}

void telemetry(const ServiceDeps& deps, Request& req, Response& res) {
  std::string name;
  // Starts as an empty object, so an event sent without properties is queued with none.
  telemetry_contract::Properties properties = telemetry_contract::Properties::object();
  JsonFields fields;
  fields.text("name", &name).custom("properties", [&](const nlohmann::ordered_json& v) -> Status {
    if (!v.is_object()) return errInvalidBody;
    properties = v;  // any member value; the event rules judge them
    return {};
  });
  if (!readJSON(req, fields).ok()) {
    writeError(res, 400, "", errInvalidBody.text);
    return;
  }
  auto queued = QueueTelemetry(req.ctx, *deps.vault, name, properties);
  if (!queued.ok()) {
    writeQueueFailure(res, queued.error());
    return;
  }
  // The wake-up runs only when the event was queued and a trigger was given; the answer is 202
  // with the queued flag either way.
  if (*queued && deps.telemetryTrigger) deps.telemetryTrigger();
  nlohmann::json out;
  out["queued"] = *queued;
  writeJSON(res, 202, out);
}

void telemetryStatus(const ServiceDeps& deps, Request& req, Response& res) {
  auto status = GetTelemetryStatus(req.ctx, *deps.vault);
  if (!status.ok()) {
    if (status.error().is(storage::errVaultLocked)) {
      writeLocked(res);
    } else {
      // Unlike the queue routes, a status failure other than a lock goes to internalError rather
      // than 400.
      internalError(res, "read telemetry status", status.error());
    }
    return;
  }
  writeJSON(res, 200, toJSON(*status));
}

}  // namespace

void registerTelemetryRoutes(Router& router, const ServiceDeps& deps) {
  router.handle("privacy", bindRoute(deps, privacy));
  router.handle("telemetry", bindRoute(deps, telemetry));
  router.handle("telemetryStatus", bindRoute(deps, telemetryStatus));
}

}  // namespace tovana::api
