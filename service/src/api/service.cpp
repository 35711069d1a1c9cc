/*
 * Builds the complete HTTP handler: the router with every route module attached, wrapped by the
 * token layer and then the cross-origin layer. A request passes withCors first, which answers
 * every OPTIONS request itself with 204. It then passes withToken, which lets /healthz and /readyz
 * through without the token and answers 401 to the rest. Last comes the router, after which
 * settleWorkspaceAnswer sees each answer.
 */
#include "api/service.h"

#include <nlohmann/json.hpp>
#include <openssl/crypto.h>

#include <algorithm>
#include <set>

#include "api/answers.h"
#include "api/routes_audit.h"
#include "api/routes_backup.h"
#include "api/routes_cloud.h"
#include "api/routes_elections.h"
#include "api/routes_exports.h"
#include "api/routes_imports.h"
#include "api/routes_reports.h"
#include "api/routes_telemetry.h"
#include "api/routes_voters.h"
#include "api/routes_workspace.h"
#include "common/text.h"

namespace tovana::api {

namespace {

void health(Request&, Response& res) {
  nlohmann::json obj;
  obj["service"] = "tovana-local";
  obj["status"] = "ok";
  writeJSON(res, 200, obj);
}

}  // namespace

Router buildRouter(const ServiceDeps& deps) {
  Router router;
  // health takes no deps and is attached directly; it always answers the same fixed name and
  // status.
  router.handle("health", health);
  registerWorkspaceRoutes(router, deps);
  registerTelemetryRoutes(router, deps);
  registerCloudRoutes(router, deps);
  registerVoterRoutes(router, deps);
  registerElectionRoutes(router, deps);
  registerBackupRoutes(router, deps);
  registerImportRoutes(router, deps);
  registerExportRoutes(router, deps);
  registerReportRoutes(router, deps);
  registerAuditRoutes(router, deps);
  return router;
}

bool tokenMatches(std::string_view given, std::string_view token) {
  // An empty token never matches, not even an empty header. The size check comes first because
  // CRYPTO_memcmp compares a fixed length. For example, a 31-character header against a
  // 32-character token fails before any byte is compared.
  if (given.size() != token.size() || token.empty()) return false;
  return CRYPTO_memcmp(given.data(), token.data(), token.size()) == 0;
}

Handler withToken(std::string token, Handler next) {
  return [token = std::move(token), next = std::move(next)](Request& req, Response& res) {
    // A missing header counts as empty, so it never matches.
    std::string_view given = req.header("X-Tovana-Bootstrap").value_or(std::string_view());
    const bool authorized = tokenMatches(given, token);
    if (authorized) req.markAuthorized();
    // A connection is kept alive only for a client that holds the token: anyone else gets one
    // answer per connection and cannot hold connections open by asking now and then.
    if (!authorized && req.method != "OPTIONS") res.closeConnection = true;
    // These requests skip the token check, but the connection-close rule above has already been
    // applied to them.
    if (req.path == "/healthz" || req.path == "/readyz" || req.method == "OPTIONS") {
      next(req, res);
      return;
    }
    if (!authorized) {
      writeError(res, 401, "", "unauthorized");
      return;
    }
    next(req, res);
  };
}

Handler withCors(std::vector<std::string> allowedOrigins, Handler next) {
  std::set<std::string> origins;
  for (const auto& o : allowedOrigins) origins.insert(trim(o));
  return [origins = std::move(origins), next = std::move(next)](Request& req, Response& res) {
    std::string_view origin = req.header("Origin").value_or(std::string_view());
    // An absent or unlisted origin gets no cross-origin headers, but the request still goes on to
    // the next layer.
    if (!origin.empty() && origins.count(std::string(origin))) {
      res.setHeader("Access-Control-Allow-Origin", std::string(origin));
      res.setHeader("Vary", "Origin");
      res.setHeader("Access-Control-Allow-Headers", "Content-Type, X-Tovana-Bootstrap");
      res.setHeader("Access-Control-Allow-Methods", "GET, POST, PUT, DELETE, OPTIONS");
    }
    // Every OPTIONS request ends here with 204, allowed origin or not, so none reaches the token
    // layer or the router.
    if (req.method == "OPTIONS") {
      writeEmpty(res, 204);
      return;
    }
    next(req, res);
  };
}

Result<Handler> NewHandler(const ServiceDeps& deps) {
  if (!deps.vault) return Error("desktop vault is required");
  // Both checks run before the router is built, so a bad configuration registers no route.
  if (deps.token.size() < 32) return Error("desktop bootstrap token must contain at least 32 characters");
  auto router = std::make_shared<Router>(buildRouter(deps));
  Handler routes = [router](Request& req, Response& res) {
    router->serve(req, res);
    // Runs after every routed answer; the OPTIONS, 401 and handler-creation paths above never
    // reach it.
    settleWorkspaceAnswer(res);
  };
  return withCors(deps.allowedOrigins, withToken(deps.token, std::move(routes)));
}

}  // namespace tovana::api
