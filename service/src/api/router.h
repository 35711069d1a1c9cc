// The service's route table and its dispatch. Every route (method, pattern, name) is declared
// once in kRouteTable; route modules attach handlers by name. Matching: the whole path, one
// non-empty segment per "{name}", literal segments before wildcards, HEAD answered by the GET
// route without a body; no route gives a plain-text 404, a path known for other methods 405
// with "Allow". A declared route with no handler attached answers 500 "local service error".
#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "api/request.h"

namespace tovana::api {

using Handler = std::function<void(Request&, Response&)>;

struct RouteSpec {
  std::string_view name;
  std::string_view method;
  std::string_view pattern;
};

inline constexpr std::array<RouteSpec, 40> kRouteTable = {{
    {"health", "GET", "/healthz"},
    {"ready", "GET", "/readyz"},
    {"bootstrap", "GET", "/v1/desktop/bootstrap"},
    {"setup", "POST", "/v1/desktop/setup"},
    {"unlock", "POST", "/v1/desktop/unlock"},
    {"lock", "POST", "/v1/desktop/lock"},
    {"migrateVault", "POST", "/v1/desktop/migrate"},
    {"createBackup", "POST", "/v1/desktop/backups"},
    {"inspectBackup", "POST", "/v1/desktop/restores/inspect"},
    {"restoreBackup", "POST", "/v1/desktop/restores"},
    {"profiles", "GET", "/v1/desktop/profiles"},
    {"createProfile", "POST", "/v1/desktop/profiles"},
    {"checkProfile", "POST", "/v1/desktop/profiles/{id}/check"},
    {"removeProfile", "DELETE", "/v1/desktop/profiles/{id}"},
    {"activateProfile", "PUT", "/v1/desktop/profiles/active"},
    {"privacy", "PUT", "/v1/desktop/privacy"},
    {"telemetry", "POST", "/v1/desktop/telemetry"},
    {"telemetryStatus", "GET", "/v1/desktop/telemetry/status"},
    {"validateCloud", "POST", "/v1/desktop/cloud/validate"},
    {"listVoters", "GET", "/v1/desktop/voters"},
    {"createVoter", "POST", "/v1/desktop/voters"},
    {"voterOptions", "GET", "/v1/desktop/voters/options"},
    {"getVoter", "GET", "/v1/desktop/voters/{id}"},
    {"updateVoter", "PUT", "/v1/desktop/voters/{id}"},
    {"exportVoters", "GET", "/v1/desktop/voters/export.xlsx"},
    {"importTemplate", "GET", "/v1/desktop/imports/template.xlsx"},
    {"listImports", "GET", "/v1/desktop/imports"},
    {"startImport", "POST", "/v1/desktop/imports"},
    {"getImport", "GET", "/v1/desktop/imports/{id}"},
    {"workspaceSummary", "GET", "/v1/desktop/summary"},
    {"listElections", "GET", "/v1/desktop/elections"},
    {"createElection", "POST", "/v1/desktop/elections"},
    {"setElectionStatus", "PUT", "/v1/desktop/elections/{id}/status"},
    {"turnout", "GET", "/v1/desktop/elections/{id}/turnout"},
    {"markVoter", "POST", "/v1/desktop/elections/{id}/voters/{voterId}/mark"},
    {"unmarkVoter", "DELETE", "/v1/desktop/elections/{id}/voters/{voterId}/mark"},
    {"reportSummary", "GET", "/v1/desktop/reports/summary"},
    {"reportRows", "GET", "/v1/desktop/reports/rows"},
    {"exportReport", "GET", "/v1/desktop/reports/export.xlsx"},
    {"listAudit", "GET", "/v1/desktop/audit"},
}};

struct RouteOptions {
  // The most body bytes the handler may read (an upload route raises it).
  size_t bodyLimit = kDefaultBodyLimit;
};

class Router {
 public:
  Router();

  // Attaches the handler of a declared route. Returns false (and attaches nothing) when no
  // route of kRouteTable has that name.
  bool handle(std::string_view name, Handler handler, RouteOptions options = {});
  bool hasHandler(std::string_view name) const;

  // Dispatches one request (past the cross-origin and token layers).
  void serve(Request& req, Response& res) const;

 private:
  struct Route {
    RouteSpec spec;
    std::vector<std::string> segments;  // "{x}" marks a wildcard
    Handler handler;
    RouteOptions options;
  };
  std::vector<Route> routes_;
};

// The handler that calls one member of a route module's handler set; every handler of the set
// shares the one object.
template <typename Routes>
Handler bindRoute(const std::shared_ptr<Routes>& routes, void (Routes::*fn)(Request&, Response&) const) {
  return [routes, fn](Request& req, Response& res) { ((*routes).*fn)(req, res); };
}

// The handler that calls a route function with its own copy of what the route module was given.
template <typename Deps>
Handler bindRoute(const Deps& deps, void (*fn)(const Deps&, Request&, Response&)) {
  return [deps, fn](Request& req, Response& res) { fn(deps, req, res); };
}

// The path's segments, each percent-decoded; nullopt when the path does not start with "/" or
// holds a bad escape.
std::optional<std::vector<std::string>> splitPath(std::string_view rawPath);

}  // namespace tovana::api
