#include "api/routes_imports.h"

#include <istream>
#include <memory>
#include <streambuf>

#include "api/answers.h"
#include "api/multipart.h"
#include "api/routes_voters.h"
#include "common/secure_bytes.h"
#include "domain/elections.h"
#include "domain/exports.h"
#include "domain/imports.h"
#include "domain/queries.h"
#include "domain/summary.h"
#include "storage/local_context.h"

namespace tovana::api {

void writeXLSX(Response& res, std::string_view filename, std::string bytes) {
  res.status = 200;
  res.setHeader("Content-Type", kXLSXContentType);
  res.setHeader("Content-Disposition", "attachment; filename=\"" + std::string(filename) + "\"");
  res.setHeader("Content-Length", std::to_string(bytes.size()));
  res.body = std::move(bytes);
}

namespace {

using ojson = nlohmann::ordered_json;

constexpr const char* kUnreadableUpload = "The workbook could not be read or exceeds 25 MB.";
constexpr const char* kNoWorkbook = "Select an XLSX workbook.";

// An input stream over bytes already in memory, without copying them.
class MemoryBuf : public std::streambuf {
 public:
  explicit MemoryBuf(std::string_view data) {
    char* p = const_cast<char*>(data.data());
    setg(p, p, p + data.size());
  }
};

struct ImportRoutes {
  storage::VaultPtr vault;
  std::shared_ptr<domain::ImportJobs> jobs;

  void reportSummary(Request& req, Response& res) const {
    auto fail = [&](const Error& e) { writeError(res, 400, "INVALID_REPORT", e.text()); };
    auto ls = requireLocalStore(res, req, *vault, fail);
    if (!ls) return;
    auto r = domain::Report(req.ctx, *ls->store, ls->lc, req.query("type"), voterFiltersFromRequest(req));
    if (!r.ok()) return fail(r.error());
    writeJSON(res, 200, domain::toJSON(*r));
  }

  void reportRows(Request& req, Response& res) const {
    auto fail = [&](const Error& e) { writeError(res, 400, "INVALID_REPORT", e.text()); };
    auto ls = requireLocalStore(res, req, *vault, fail);
    if (!ls) return;
    const domain::VoterFilters filters = voterFiltersFromRequest(req);
    const std::string type = req.query("type");
    if (type == "turnout") {
      auto t = domain::Turnout(req.ctx, *ls->store, ls->lc, filters.ElectionID);
      if (!t.ok()) return fail(t.error());
      return writeJSON(res, 200, domain::toJSON(*t));
    }
    // The rows are the voter list; the report's type and filters are only checked.
    if (auto ok = domain::CheckReport(type, filters); !ok.ok()) return fail(ok.error());
    auto page = domain::ListVoters(req.ctx, *ls->store, ls->lc, filters);
    if (!page.ok()) return internalError(res, "list local report rows", page.error());
    writeJSON(res, 200, domain::toJSON(*page));
  }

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

  void importTemplate(Request&, Response& res) const {
    auto store = requireStore(res, *vault);
    if (!store) return;
    auto book = domain::VoterTemplate();
    if (!book.ok()) return internalError(res, "create local voter template", book.error());
    writeXLSX(res, "tovana-voter-import-template.xlsx", std::move(*book));
  }

  void startImport(Request& req, Response& res) const {
    auto store = requireStore(res, *vault);
    if (!store) return;
    auto refuse = [&](std::string_view message) { writeError(res, 400, "INVALID_IMPORT", message); };
    // The body and the workbook each live in one wiping buffer; the job takes the workbook's.
    auto body = req.readAllSecure(kImportBodyLimit);
    if (!body.ok()) return refuse(kUnreadableUpload);
    auto form = parseMultipart(req.header("Content-Type").value_or(std::string_view()), body->view());
    if (!form.ok()) return refuse(kUnreadableUpload);
    const MultipartPart* file = form->file("file");
    if (!file) return refuse(kNoWorkbook);
    MemoryBuf buf(file->data);
    std::istream in(&buf);
    auto workbook = domain::readWorkbook(in, domain::kWorkbookUploadLimit);
    if (!workbook.ok()) return refuse(workbook.error().text());
    // A form value wins over the same name in the query string.
    auto formValue = [&](std::string_view name) { return form->value(name).value_or(req.query(name)); };
    auto ticket = vault->workspaceTicket();
    if (!ticket.ok()) return writeLocked(res);
    auto job = domain::StartImport(req.ctx, *jobs, *ticket, *file->filename, formValue("mode"), formValue("strategy"),
                                   std::move(*workbook));
    if (!job.ok()) return refuse(job.error().text());
    writeJSON(res, 202, domain::toJSON(*job));
  }

  void listImports(Request& req, Response& res) const {
    auto store = requireStore(res, *vault);
    if (!store) return;
    auto list = domain::ListImports(req.ctx, **store);
    if (!list.ok()) return internalError(res, "list local imports", list.error());
    ojson items = ojson::array();
    for (const auto& job : *list) items.push_back(domain::toJSON(job));
    writeJSON(res, 200, ojson{{"items", std::move(items)}});
  }

  void getImport(Request& req, Response& res) const {
    auto store = requireStore(res, *vault);
    if (!store) return;
    auto job = domain::GetImport(req.ctx, **store, req.pathValue("id"));
    if (!job.ok()) return writeError(res, 404, "IMPORT_NOT_FOUND", job.error().text());
    writeJSON(res, 200, domain::toJSON(*job));
  }

  void exportVoters(Request& req, Response& res) const {
    auto fail = [&](const Error& e) { internalError(res, "export local voters", e); };
    auto ls = requireLocalStore(res, req, *vault, fail);
    if (!ls) return;
    auto book = domain::ExportVoters(req.ctx, *ls->store, ls->lc, voterFiltersFromRequest(req));
    if (!book.ok()) return fail(book.error());
    writeXLSX(res, "tovana-voters.xlsx", std::move(*book));
  }

  void exportReport(Request& req, Response& res) const {
    auto invalid = [&](const Error& e) { writeError(res, 400, "INVALID_REPORT", e.text()); };
    auto ls = requireLocalStore(res, req, *vault, invalid);
    if (!ls) return;
    const domain::VoterFilters filters = voterFiltersFromRequest(req);
    const std::string type = req.query("type");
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

void registerImportRoutes(Router& router, const ServiceDeps& deps) {
  auto jobs = std::make_shared<domain::ImportJobs>();
  if (deps.background) {
    deps.background->add(
        "imports", [jobs] { jobs->shutdown(); }, [] {});
  }
  if (deps.vault) deps.vault->addStoreInstalledHook(domain::interruptedImportsHook());
  auto routes = std::make_shared<ImportRoutes>(ImportRoutes{deps.vault, jobs});
  auto bind = [&routes](void (ImportRoutes::*fn)(Request&, Response&) const) {
    return [routes, fn](Request& req, Response& res) { ((*routes).*fn)(req, res); };
  };
  router.handle("reportSummary", bind(&ImportRoutes::reportSummary));
  router.handle("reportRows", bind(&ImportRoutes::reportRows));
  router.handle("listAudit", bind(&ImportRoutes::listAudit));
  router.handle("importTemplate", bind(&ImportRoutes::importTemplate));
  router.handle("startImport", bind(&ImportRoutes::startImport), RouteOptions{.bodyLimit = kImportBodyLimit});
  router.handle("listImports", bind(&ImportRoutes::listImports));
  router.handle("getImport", bind(&ImportRoutes::getImport));
  router.handle("exportVoters", bind(&ImportRoutes::exportVoters));
  router.handle("exportReport", bind(&ImportRoutes::exportReport));
}

}  // namespace tovana::api
