/*
 * Answers the audit list. The inherited read helper supplies the store and local context; the
 * query-string filters and the page numbers, converted by queryInteger, go to
 * domain::ListAuditFiltered, and its result becomes JSON.
 */
#include "api/routes_audit.h"

#include <memory>
#include <nlohmann/json.hpp>

#include "api/local_routes.h"
#include "api/route_inputs.h"
#include "domain/audit.h"

namespace tovana::api {

namespace {

struct AuditRoutes : LocalRoutes {
  void listAudit(Request& req, Response& res) const {
    read(req, res, internal(res, "list local audit entries"), [&](storage::Store& s, const storage::LocalContext& lc) {
      return asJSON(domain::ListAuditFiltered(req.ctx, s, lc, req.query("action"), req.query("actor"),
                                              req.query("entity_type"), req.query("from"), req.query("to"),
                                              queryInteger(req.query("page")), queryInteger(req.query("page_size"))));
    });
  }
};

}  // namespace

void registerAuditRoutes(Router& router, const ServiceDeps& deps) {
  // The inner braces fill the LocalRoutes base with the vault.
  auto routes = std::make_shared<AuditRoutes>(AuditRoutes{{deps.vault}});
  router.handle("listAudit", bindRoute(routes, &AuditRoutes::listAudit));
}

}  // namespace tovana::api
