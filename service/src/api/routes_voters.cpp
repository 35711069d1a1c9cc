/*
 * Maps the voter register and workspace summary routes onto domain operations through LocalRoutes'
 * read and write helpers. Create and update share one body binding, built from
 * domain::voterColumns, and both pass kSourceDesktop as the source. Invalid input is reported
 * under "INVALID_VOTER", and success answers 201 on create and 200 on update. getVoter answers 404
 * for every failure.
 */
#include "api/routes_voters.h"

#include <memory>
#include <string>

#include "api/answers.h"
#include "api/json.h"
#include "api/local_routes.h"
#include "api/route_inputs.h"
#include "domain/queries.h"
#include "domain/summary.h"
#include "domain/voters.h"

namespace tovana::api {

namespace {

// The 21 voter members of a request body, bound to the input's fields.
JsonFields voterInputFields(domain::VoterInput& in) {
  JsonFields f;
  // Each column binds its JSON key to one VoterInput member through a member pointer: a text
  // member when c.text is set, otherwise an integer one. The bound pointers point into in, so in
  // must outlive the returned fields.
  for (const auto& c : domain::voterColumns) {
    if (c.text) {
      f.text(c.jsonKey, &(in.*c.text));
    } else {
      f.integer(c.jsonKey, &(in.*c.integer));
    }
  }
  return f;
}

struct VoterRoutes : LocalRoutes {
  void listVoters(Request& req, Response& res) const {
    read(req, res, internal(res, "list local voters"), [&](storage::Store& s, const storage::LocalContext& lc) {
      return asJSON(domain::ListVoters(req.ctx, s, lc, voterFiltersFromRequest(req)));
    });
  }

  void createVoter(Request& req, Response& res) const {
    domain::VoterInput in;
    // in is declared before body, so the pointers body holds stay valid for as long as write uses
    // them.
    const JsonFields body = voterInputFields(in);
    write(req, res, "INVALID_VOTER", &body, 201, [&](storage::Store& s, const storage::LocalContext& lc) {
      // Reading in inside the lambda sees whatever the body binding stored there.
      return asJSON(domain::CreateVoter(req.ctx, s, lc, domain::kSourceDesktop, in));
    });
  }

  void voterOptions(Request& req, Response& res) const {
    read(req, res, internal(res, "list local voter options"), [&](storage::Store& s, const storage::LocalContext& lc) {
      return asJSON(domain::ListVoterOptions(req.ctx, s, lc));
    });
  }

  void getVoter(Request& req, Response& res) const {
    // Every failure, a database failure included, reads as a missing voter.
    auto notFound = [&res](const Error&) { writeError(res, 404, "VOTER_NOT_FOUND", "Voter was not found."); };
    read(req, res, notFound, [&](storage::Store& s, const storage::LocalContext& lc) {
      return asJSON(domain::GetVoter(req.ctx, s, lc, req.pathValue("id")));
    });
  }

  void updateVoter(Request& req, Response& res) const {
    domain::VoterInput in;
    const JsonFields body = voterInputFields(in);
    write(req, res, "INVALID_VOTER", &body, 200, [&](storage::Store& s, const storage::LocalContext& lc) {
      // Uses the same binding as createVoter plus the path id; success answers 200 instead of 201.
      return asJSON(domain::UpdateVoter(req.ctx, s, lc, req.pathValue("id"), domain::kSourceDesktop, in));
    });
  }

  void workspaceSummary(Request& req, Response& res) const {
    read(req, res, internal(res, "read local workspace summary"),
         [&](storage::Store& s, const storage::LocalContext& lc) {
           return asJSON(domain::GetWorkspaceSummary(req.ctx, s, lc));
         });
  }
};

}  // namespace

void registerVoterRoutes(Router& router, const ServiceDeps& deps) {
  // One shared VoterRoutes instance, holding only the vault, backs all six handlers.
  auto routes = std::make_shared<VoterRoutes>(VoterRoutes{{deps.vault}});
  router.handle("listVoters", bindRoute(routes, &VoterRoutes::listVoters));
  router.handle("createVoter", bindRoute(routes, &VoterRoutes::createVoter));
  router.handle("voterOptions", bindRoute(routes, &VoterRoutes::voterOptions));
  router.handle("getVoter", bindRoute(routes, &VoterRoutes::getVoter));
  router.handle("updateVoter", bindRoute(routes, &VoterRoutes::updateVoter));
  router.handle("workspaceSummary", bindRoute(routes, &VoterRoutes::workspaceSummary));
}

}  // namespace tovana::api
