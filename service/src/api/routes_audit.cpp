#include "api/routes_audit.h"

#include <memory>
#include <nlohmann/json.hpp>

#include "api/answers.h"
#include "api/route_inputs.h"
#include "domain/summary.h"

namespace tovana::api {

namespace {

struct AuditRoutes {
  storage::VaultPtr vault;

  void listAudit(Request& req, Response& res) const {
    auto fail = [&](const Error& e) { internalError(res, "list local audit entries", e); };
    auto ls = requireLocalStore(res, req, *vault, fail);
    if (!ls) return;
    auto page = domain::ListAuditFiltered(req.ctx, *ls->store, ls->lc, req.query("action"), req.query("actor"),
                                          req.query("entity_type"), req.query("from"), req.query("to"),
                                          queryInteger(req.query("page")), queryInteger(req.query("page_size")));
    if (!page.ok()) return fail(page.error());
    writeJSON(res, 200, domain::toJSON(*page));
  }
};

}  // namespace

void registerAuditRoutes(Router& router, const ServiceDeps& deps) {
  auto routes = std::make_shared<AuditRoutes>(AuditRoutes{deps.vault});
  router.handle("listAudit", bindRoute(routes, &AuditRoutes::listAudit));
}

}  // namespace tovana::api
