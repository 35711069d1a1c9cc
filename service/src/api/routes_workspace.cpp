/*
 * Serves the routes around sign-in: readiness, bootstrap, first-run set-up, unlock and lock, each
 * calling the vault directly. Set-up and unlock bind their bodies with JsonFields and keep the
 * password only as long as the vault call needs it. After success, set-up and unlock can queue a
 * telemetry event that wakes the delivery trigger. Failures map to fixed statuses: 409 for an
 * already configured workspace or a required migration, and 401 for every other unlock failure.
 */
#include "api/routes_workspace.h"

#include <chrono>

#include "api/answers.h"
#include "api/json.h"
#include "api/telemetry_queue.h"
#include "common/secure_bytes.h"
#include "storage/setup.h"
#include "storage/vault.h"

namespace tovana::api {

namespace {

void ready(const ServiceDeps& deps, Request& req, Response& res) {
  // The state is read once and reported as it was, even if the workspace is locked while the
  // version query runs.
  std::string state = deps.vault->State();
  nlohmann::ordered_json out;
  if (state == storage::kStateUnlocked) {
    // The version query must not hold up the probe: one second at most, and an empty text when
    // the query fails or the workspace was locked meanwhile.
    Context ctx = req.ctx.withTimeout(std::chrono::seconds(1));
    auto version = deps.vault->SQLiteVersion(ctx);
    // A failed query leaves the key present but empty, so an unlocked state always carries
    // sqlite_version.
    out["sqlite_version"] = version.ok() ? *version : std::string();
  }
  out["status"] = "ready";
  out["vault_state"] = state;
  writeJSON(res, 200, out);
}

void bootstrap(const ServiceDeps& deps, Request& req, Response& res) {
  auto b = deps.vault->Bootstrap(req.ctx);
  if (!b.ok()) {
    internalError(res, "read bootstrap state", b.error());
    return;
  }
  writeJSON(res, 200, storage::toJSON(*b));
}

// Binds the ten set-up members into r through pointers, so r must outlive the returned fields.
JsonFields setupFields(storage::SetupRequest& r) {
  JsonFields f;
  f.text("idempotency_key", &r.idempotencyKey)
      .text("organization", &r.organization)
      .text("workspace_name", &r.workspaceName)
      .text("scope_type", &r.scopeType)
      .text("scope_name", &r.scopeName)
      .text("division_key", &r.divisionKey)
      .text("admin_name", &r.adminName)
      .text("admin_email", &r.adminEmail)
      .text("admin_password", &r.adminPassword)
      .text("telemetry", &r.telemetry);
  return f;
}

void setup(const ServiceDeps& deps, Request& req, Response& res) {
  storage::SetupRequest body;
  if (!readJSON(req, setupFields(body)).ok()) {
    writeError(res, 400, "", errInvalidBody.text);
    return;
  }
  auto out = deps.vault->Setup(req.ctx, body);
  // The password is not needed past this point.
  zeroBytes(body.adminPassword);
  body.adminPassword.clear();
  if (!out.ok()) {
    if (out.error().is(storage::errAlreadyConfigured)) {
      // A second set-up is a conflict; every other failure, validation included, is 400 with the
      // vault's text.
      writeError(res, 409, "", storage::errAlreadyConfigured.text);
    } else {
      writeError(res, 400, "", out.error().text());
    }
    return;
  }
  // Only an explicit "enabled" choice sends setup_completed with the scope type and the choice.
  // Because the call's outcome is not checked, a queue failure does not change the 201 answer.
  if (body.telemetry == "enabled") {
    telemetry_contract::Properties props = telemetry_contract::Properties::object();
    props["scope_type"] = body.scopeType;
    props["telemetry_choice"] = body.telemetry;
    queueTelemetry(req.ctx, *deps.vault, "setup_completed", props, deps.telemetryTrigger);
  }
  writeJSON(res, 201, storage::toJSON(*out));
}

void unlock(const ServiceDeps& deps, Request& req, Response& res) {
  std::string email;
  WipedString password;
  JsonFields f;
  f.text("email", &email).text("password", &password.value);
  if (!readJSON(req, f).ok()) {
    writeError(res, 400, "INVALID_REQUEST", errInvalidBody.text);
    return;
  }
  auto out = deps.vault->Unlock(req.ctx, email, password.value);
  if (!out.ok()) {
    if (out.error().is(storage::errMigrationRequired)) {
      writeError(res, 409, "MIGRATION_REQUIRED", "This workspace must be secured before it can be opened.");
    } else {
      // Every failure other than a required migration gets the same 401 text, whether the email or
      // the password was wrong.
      writeError(res, 401, "INVALID_CREDENTIALS", "Email or password is incorrect.");
    }
    return;
  }
  // The workspace_opened event is queued only after a successful unlock, and its outcome does not
  // change the 200 answer.
  queueWorkspaceOpened(req.ctx, *deps.vault, out->active, deps.telemetryTrigger);
  writeJSON(res, 200, storage::toJSON(*out));
}

void lock(const ServiceDeps& deps, Request&, Response& res) {
  auto st = deps.vault->Lock();
  if (!st.ok()) {
    // A lock failure is treated as an internal error; success has no body.
    internalError(res, "lock desktop vault", st.error());
    return;
  }
  writeEmpty(res, 204);
}

}  // namespace

void registerWorkspaceRoutes(Router& router, const ServiceDeps& deps) {
  router.handle("ready", bindRoute(deps, ready));
  router.handle("bootstrap", bindRoute(deps, bootstrap));
  router.handle("setup", bindRoute(deps, setup));
  router.handle("unlock", bindRoute(deps, unlock));
  router.handle("lock", bindRoute(deps, lock));
}

}  // namespace tovana::api
