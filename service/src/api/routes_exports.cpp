/*
 * Builds XLSX workbooks of voters and reports from the local store opened by requireLocalStore,
 * and each handler chooses how failures answer through its own lambda. Voter filters come from the
 * query string via voterFiltersFromRequest. Each workbook is moved into writeXLSX under a fixed
 * file name.
 */
#include "api/routes_exports.h"

#include <memory>
#include <string>

#include "api/answers.h"
#include "api/route_inputs.h"
#include "domain/elections.h"
#include "domain/exports.h"
#include "domain/queries.h"
#include "domain/reports.h"

namespace tovana::api {

namespace {

struct ExportRoutes {
  storage::VaultPtr vault;

  void exportVoters(Request& req, Response& res) const {
    // Every failure here, including a missing local store, answers as an internal error.
    auto fail = [&](const Error& e) { internalError(res, "export local voters", e); };
    auto ls = requireLocalStore(res, req, *vault, fail);
    if (!ls) return;
    auto book = domain::ExportVoters(req.ctx, *ls->store, ls->lc, voterFiltersFromRequest(req));
    if (!book.ok()) return fail(book.error());
    writeXLSX(res, "tovana-voters.xlsx", std::move(*book));
  }

  void exportReport(Request& req, Response& res) const {
    // Store refusals and bad report inputs answer 400 INVALID_REPORT; only failures to build a
    // workbook are internal errors.
    auto invalid = [&](const Error& e) { writeError(res, 400, "INVALID_REPORT", e.text()); };
    auto ls = requireLocalStore(res, req, *vault, invalid);
    if (!ls) return;
    const domain::VoterFilters filters = voterFiltersFromRequest(req);
    const std::string type = req.query("type");
    // type=turnout exports one election's turnout from election_id; any other type is checked by
    // CheckReport and exported as the filtered voter list.
    if (type == "turnout") {
      auto t = domain::Turnout(req.ctx, *ls->store, ls->lc, req.query("election_id"));
      if (!t.ok()) return invalid(t.error());
      auto book = domain::TurnoutWorkbook(*t);
      if (!book.ok()) return internalError(res, "export local turnout", book.error());
      return writeXLSX(res, "tovana-turnout.xlsx", std::move(*book));
    }
    if (auto ok = domain::CheckReport(type, filters); !ok.ok()) return invalid(ok.error());
    auto book = domain::ExportVoters(req.ctx, *ls->store, ls->lc, filters);
    if (!book.ok()) return internalError(res, "export local report", book.error());
    writeXLSX(res, "tovana-report.xlsx", std::move(*book));
  }
};

}  // namespace

void registerExportRoutes(Router& router, const ServiceDeps& deps) {
  auto routes = std::make_shared<ExportRoutes>(ExportRoutes{deps.vault});
  router.handle("exportVoters", bindRoute(routes, &ExportRoutes::exportVoters));
  router.handle("exportReport", bindRoute(routes, &ExportRoutes::exportReport));
}

}  // namespace tovana::api
