/*
 * Serves the two report routes over the unlocked local store. The summary goes through
 * LocalRoutes' read helper with the domain Report. The rows are built by hand after
 * requireLocalStore, so one route can answer either the election's turnout or the filtered voter
 * list. Domain failures of both routes are sent as 400 "INVALID_REPORT" with the domain's text.
 */
#include "api/routes_reports.h"

#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "api/answers.h"
#include "api/local_routes.h"
#include "api/route_inputs.h"
#include "domain/elections.h"
#include "domain/queries.h"
#include "domain/reports.h"

namespace tovana::api {

namespace {

struct ReportRoutes : LocalRoutes {
  void reportSummary(Request& req, Response& res) const {
    auto fail = [&](const Error& e) { writeError(res, 400, "INVALID_REPORT", e.text()); };
    read(req, res, fail, [&](storage::Store& s, const storage::LocalContext& lc) {
      // The report type comes from the "type" query value and the filters from
      // voterFiltersFromRequest; a failure of Report is handed to fail.
      return asJSON(domain::Report(req.ctx, s, lc, req.query("type"), voterFiltersFromRequest(req)));
    });
  }

  void reportRows(Request& req, Response& res) const {
    auto fail = [&](const Error& e) { writeError(res, 400, "INVALID_REPORT", e.text()); };
    // When no local store is available, the helper, which was given res and fail, produces the
    // answer, so the route only returns.
    auto ls = requireLocalStore(res, req, *vault, fail);
    if (!ls) return;
    const domain::VoterFilters filters = voterFiltersFromRequest(req);
    const std::string type = req.query("type");
    // Turnout uses only the election ID from the filters, and it returns before CheckReport, so
    // the type check below never runs for it.
    if (type == "turnout") {
      auto t = domain::Turnout(req.ctx, *ls->store, ls->lc, filters.ElectionID);
      if (!t.ok()) return fail(t.error());
      return writeJSON(res, 200, domain::toJSON(*t));
    }
    // The rows are the voter list; the report's type and filters are only checked.
    if (auto ok = domain::CheckReport(type, filters); !ok.ok()) return fail(ok.error());
    auto page = domain::ListVoters(req.ctx, *ls->store, ls->lc, filters);
    // A listing failure after the report passed its check goes through internalError, not
    // INVALID_REPORT.
    if (!page.ok()) return internalError(res, "list local report rows", page.error());
    writeJSON(res, 200, domain::toJSON(*page));
  }
};

}  // namespace

void registerReportRoutes(Router& router, const ServiceDeps& deps) {
  auto routes = std::make_shared<ReportRoutes>(ReportRoutes{{deps.vault}});
  router.handle("reportSummary", bindRoute(routes, &ReportRoutes::reportSummary));
  router.handle("reportRows", bindRoute(routes, &ReportRoutes::reportRows));
}

}  // namespace tovana::api
