/*
 * Serves the voter import routes over one object that holds the vault and a shared ImportJobs.
 * startImport reads the whole multipart body into a wiping buffer and parses the workbook from the
 * "file" part in place. It hands the workbook to domain::StartImport and answers 202 with the new
 * job, while the list and fetch routes read stored jobs. Every route first requires an open store.
 * Registration ties the jobs to background shutdown and adds the interrupted-imports hook to the
 * vault.
 */
#include "api/routes_imports.h"

#include <istream>
#include <memory>
#include <nlohmann/json.hpp>
#include <streambuf>
#include <string>
#include <string_view>

#include "api/answers.h"
#include "api/multipart.h"
#include "common/secure_bytes.h"
#include "domain/exports.h"
#include "domain/import_jobs.h"

namespace tovana::api {

namespace {

using ojson = nlohmann::ordered_json;

// Shared by body-read and multipart failures, so the answer does not say which step refused.
constexpr const char* kUnreadableUpload = "The workbook could not be read or exceeds 25 MB.";
constexpr const char* kNoWorkbook = "Select an XLSX workbook.";

// An input stream over bytes already in memory, without copying them.
class MemoryBuf : public std::streambuf {
 public:
  // setg takes non-const pointers; the get area spans the given bytes, which must outlive the
  // stream.
  explicit MemoryBuf(std::string_view data) {
    char* p = const_cast<char*>(data.data());
    setg(p, p, p + data.size());
  }
};

struct ImportRoutes {
  storage::VaultPtr vault;
  std::shared_ptr<domain::ImportJobs> jobs;

  void importTemplate(Request&, Response& res) const {
    // The template does not use the store; the check makes a locked vault refuse this route like
    // the others.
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
    // Only at this point is the vault asked for a workspace ticket, after every input has been
    // parsed.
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
    // Any lookup failure answers 404 IMPORT_NOT_FOUND with the error's text.
    if (!job.ok()) return writeError(res, 404, "IMPORT_NOT_FOUND", job.error().text());
    writeJSON(res, 200, domain::toJSON(*job));
  }
};

}  // namespace

void registerImportRoutes(Router& router, const ServiceDeps& deps) {
  auto jobs = std::make_shared<domain::ImportJobs>();
  if (deps.background) {
    // The first callback shuts the jobs down; the second does nothing.
    deps.background->add(
        "imports", [jobs] { jobs->shutdown(); }, [] {});
  }
  if (deps.vault) deps.vault->addStoreInstalledHook(domain::interruptedImportsHook());
  auto routes = std::make_shared<ImportRoutes>(ImportRoutes{deps.vault, jobs});
  router.handle("importTemplate", bindRoute(routes, &ImportRoutes::importTemplate));
  // The route's body limit is the same kImportBodyLimit that startImport reads up to.
  router.handle("startImport", bindRoute(routes, &ImportRoutes::startImport), RouteOptions{.bodyLimit = kImportBodyLimit});
  router.handle("listImports", bindRoute(routes, &ImportRoutes::listImports));
  router.handle("getImport", bindRoute(routes, &ImportRoutes::getImport));
}

}  // namespace tovana::api
