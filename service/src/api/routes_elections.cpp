/*
 * Puts election operations behind the read and write helpers inherited from LocalRoutes, with one
 * object shared by all handlers. Each handler binds any body fields into locals through
 * JsonFields. It then hands write the route's error code, the fields (or nullptr when no body is
 * read), the success status and a lambda that calls one domain function with the store and local
 * context. Path ids come from the {id} and {voterId} segments.
 */
#include "api/routes_elections.h"

#include <memory>
#include <string>

#include "api/json.h"
#include "api/local_routes.h"
#include "domain/elections.h"

namespace tovana::api {

namespace {

using ojson = nlohmann::ordered_json;

struct ElectionRoutes : LocalRoutes {
  void listElections(Request& req, Response& res) const {
    read(req, res, internal(res, "list local elections"),
         [&](storage::Store& s, const storage::LocalContext& lc) -> Result<ojson> {
           // A listing failure is returned as the error; on success each election is wrapped into
           // {"items": [...]}.
           auto list = domain::ListElections(req.ctx, s, lc);
           if (!list.ok()) return list.error();
           ojson items = ojson::array();
           for (const auto& e : *list) items.push_back(domain::toJSON(e));
           return ojson{{"items", std::move(items)}};
         });
  }

  void createElection(Request& req, Response& res) const {
    std::string name, date;
    JsonFields body;
    body.text("name", &name).text("election_date", &date);
    // 201 for a new election; every other write here answers 200.
    write(req, res, "INVALID_ELECTION", &body, 201, [&](storage::Store& s, const storage::LocalContext& lc) {
      return asJSON(domain::CreateElection(req.ctx, s, lc, name, date));
    });
  }

  void setElectionStatus(Request& req, Response& res) const {
    std::string status;
    JsonFields body;
    body.text("status", &status);
    // The id comes from the path and the new status from the body.
    write(req, res, "INVALID_ELECTION_STATUS", &body, 200, [&](storage::Store& s, const storage::LocalContext& lc) {
      return asJSON(domain::SetElectionStatus(req.ctx, s, lc, req.pathValue("id"), status));
    });
  }

  void turnout(Request& req, Response& res) const {
    // Turnout only reads, yet it goes through write, with no body and its own TURNOUT_UNAVAILABLE
    // code.
    write(req, res, "TURNOUT_UNAVAILABLE", nullptr, 200, [&](storage::Store& s, const storage::LocalContext& lc) {
      return asJSON(domain::Turnout(req.ctx, s, lc, req.pathValue("id")));
    });
  }

  // No body is read: the path names everything.
  void markVoter(Request& req, Response& res) const {
    write(req, res, "MARK_FAILED", nullptr, 200, [&](storage::Store& s, const storage::LocalContext& lc) {
      return asJSON(domain::MarkVoter(req.ctx, s, lc, req.pathValue("id"), req.pathValue("voterId")));
    });
  }

  void unmarkVoter(Request& req, Response& res) const {
    std::string reason;
    JsonFields body;
    body.text("reason", &reason);
    // The correction carries a reason from the body; marking needs none.
    write(req, res, "CORRECTION_FAILED", &body, 200, [&](storage::Store& s, const storage::LocalContext& lc) {
      return asJSON(domain::UnmarkVoter(req.ctx, s, lc, req.pathValue("id"), req.pathValue("voterId"), reason));
    });
  }
};

}  // namespace

void registerElectionRoutes(Router& router, const ServiceDeps& deps) {
  // The inner braces initialize the LocalRoutes base with the vault; all six handlers share this
  // object.
  auto routes = std::make_shared<ElectionRoutes>(ElectionRoutes{{deps.vault}});
  router.handle("listElections", bindRoute(routes, &ElectionRoutes::listElections));
  router.handle("createElection", bindRoute(routes, &ElectionRoutes::createElection));
  router.handle("setElectionStatus", bindRoute(routes, &ElectionRoutes::setElectionStatus));
  router.handle("turnout", bindRoute(routes, &ElectionRoutes::turnout));
  router.handle("markVoter", bindRoute(routes, &ElectionRoutes::markVoter));
  router.handle("unmarkVoter", bindRoute(routes, &ElectionRoutes::unmarkVoter));
}

}  // namespace tovana::api
