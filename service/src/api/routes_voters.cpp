#include "api/routes_voters.h"

#include <charconv>
#include <limits>
#include <string>

#include "api/answers.h"
#include "api/json.h"
#include "domain/elections.h"
#include "domain/summary.h"
#include "domain/voters.h"
#include "storage/local_context.h"

namespace tovana::api {

int64_t queryInteger(std::string_view text) {
  std::string_view digits = text;
  bool plus = false;
  if (!digits.empty() && digits.front() == '+') {
    digits.remove_prefix(1);
    plus = true;
  }
  // from_chars takes a leading "-" itself; "+-1" and a bare sign are not numbers.
  if (digits.empty() || (plus && digits.front() == '-')) return 0;
  int64_t v = 0;
  const char* end = digits.data() + digits.size();
  auto [ptr, ec] = std::from_chars(digits.data(), end, v);
  if (ptr != end) return 0;
  if (ec == std::errc::result_out_of_range) {
    return digits.front() == '-' ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
  }
  if (ec != std::errc()) return 0;
  return v;
}

domain::VoterFilters voterFiltersFromRequest(const Request& req) {
  domain::VoterFilters f;
  f.Search = req.query("q");
  f.PA = req.query("pa");
  f.Zone = req.query("zone");
  f.Gender = req.query("gender");
  f.VotePreference = req.query("vote_pref");
  f.BirthMonth = queryInteger(req.query("birth_month"));
  f.BirthDay = queryInteger(req.query("birth_day"));
  f.ElectionID = req.query("election_id");
  f.VoteStatus = req.query("vote_status");
  f.Page = queryInteger(req.query("page"));
  f.PageSize = queryInteger(req.query("page_size"));
  return f;
}

std::optional<LocalStore> requireLocalStore(Response& res, const Request& req, storage::Vault& vault,
                                            const std::function<void(const Error&)>& onError) {
  auto store = requireStore(res, vault);
  if (!store) return std::nullopt;
  auto lc = storage::loadLocalContext(req.ctx, **store);
  if (!lc.ok()) {
    onError(lc.error());
    return std::nullopt;
  }
  return LocalStore{std::move(*store), std::move(*lc)};
}

namespace {

using ojson = nlohmann::ordered_json;

constexpr const char* kInvalidBody = "request body is invalid";

// The 21 voter members of a request body, bound to the input's fields.
JsonFields voterInputFields(domain::VoterInput& in) {
  JsonFields f;
  for (const auto& c : domain::voterColumns) {
    if (c.text) {
      f.text(c.jsonKey, &(in.*c.text));
    } else {
      f.integer(c.jsonKey, &(in.*c.integer));
    }
  }
  return f;
}

template <typename T>
Result<ojson> asJSON(Result<T> r) {
  if (!r.ok()) return r.error();
  return ojson(domain::toJSON(*r));
}

struct VoterRoutes {
  storage::VaultPtr vault;
  using Op = std::function<Result<ojson>(storage::Store&, const storage::LocalContext&)>;

  // Read routes: the 423 gate, the local context, the operation; `fail` answers any failure.
  void read(Request& req, Response& res, const std::function<void(const Error&)>& fail, const Op& op) const {
    auto ls = requireLocalStore(res, req, *vault, fail);
    if (!ls) return;
    auto out = op(*ls->store, ls->lc);
    if (!out.ok()) return fail(out.error());
    writeJSON(res, 200, *out);
  }

  // Write routes (and the turnout): the 423 gate, then the body when there is one, then the
  // operation; every failure is 400 with the route's code and the failure's text.
  void write(Request& req, Response& res, std::string_view code, const JsonFields* body, int status,
             const Op& op) const {
    auto store = requireStore(res, *vault);
    if (!store) return;
    if (body && !readJSON(req, *body).ok()) return writeError(res, 400, code, kInvalidBody);
    auto lc = storage::loadLocalContext(req.ctx, **store);
    if (!lc.ok()) return writeError(res, 400, code, lc.error().text());
    auto out = op(**store, *lc);
    if (!out.ok()) return writeError(res, 400, code, out.error().text());
    writeJSON(res, status, *out);
  }

  std::function<void(const Error&)> internal(Response& res, std::string_view context) const {
    return [&res, context](const Error& e) { internalError(res, context, e); };
  }

  void listVoters(Request& req, Response& res) const {
    read(req, res, internal(res, "list local voters"), [&](storage::Store& s, const storage::LocalContext& lc) {
      return asJSON(domain::ListVoters(req.ctx, s, lc, voterFiltersFromRequest(req)));
    });
  }

  void createVoter(Request& req, Response& res) const {
    domain::VoterInput in;
    const JsonFields body = voterInputFields(in);
    write(req, res, "INVALID_VOTER", &body, 201, [&](storage::Store& s, const storage::LocalContext& lc) {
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
      return asJSON(domain::UpdateVoter(req.ctx, s, lc, req.pathValue("id"), domain::kSourceDesktop, in));
    });
  }

  void workspaceSummary(Request& req, Response& res) const {
    read(req, res, internal(res, "read local workspace summary"),
         [&](storage::Store& s, const storage::LocalContext& lc) {
           return asJSON(domain::GetWorkspaceSummary(req.ctx, s, lc));
         });
  }

  void listElections(Request& req, Response& res) const {
    read(req, res, internal(res, "list local elections"),
         [&](storage::Store& s, const storage::LocalContext& lc) -> Result<ojson> {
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
    write(req, res, "INVALID_ELECTION", &body, 201, [&](storage::Store& s, const storage::LocalContext& lc) {
      return asJSON(domain::CreateElection(req.ctx, s, lc, name, date));
    });
  }

  void setElectionStatus(Request& req, Response& res) const {
    std::string status;
    JsonFields body;
    body.text("status", &status);
    write(req, res, "INVALID_ELECTION_STATUS", &body, 200, [&](storage::Store& s, const storage::LocalContext& lc) {
      return asJSON(domain::SetElectionStatus(req.ctx, s, lc, req.pathValue("id"), status));
    });
  }

  void turnout(Request& req, Response& res) const {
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
    write(req, res, "CORRECTION_FAILED", &body, 200, [&](storage::Store& s, const storage::LocalContext& lc) {
      return asJSON(domain::UnmarkVoter(req.ctx, s, lc, req.pathValue("id"), req.pathValue("voterId"), reason));
    });
  }
};

}  // namespace

void registerVoterRoutes(Router& router, const ServiceDeps& deps) {
  auto routes = std::make_shared<VoterRoutes>(VoterRoutes{deps.vault});
  auto bind = [&routes](void (VoterRoutes::*fn)(Request&, Response&) const) {
    return [routes, fn](Request& req, Response& res) { ((*routes).*fn)(req, res); };
  };
  router.handle("listVoters", bind(&VoterRoutes::listVoters));
  router.handle("createVoter", bind(&VoterRoutes::createVoter));
  router.handle("voterOptions", bind(&VoterRoutes::voterOptions));
  router.handle("getVoter", bind(&VoterRoutes::getVoter));
  router.handle("updateVoter", bind(&VoterRoutes::updateVoter));
  router.handle("workspaceSummary", bind(&VoterRoutes::workspaceSummary));
  router.handle("listElections", bind(&VoterRoutes::listElections));
  router.handle("createElection", bind(&VoterRoutes::createElection));
  router.handle("setElectionStatus", bind(&VoterRoutes::setElectionStatus));
  router.handle("turnout", bind(&VoterRoutes::turnout));
  router.handle("markVoter", bind(&VoterRoutes::markVoter));
  router.handle("unmarkVoter", bind(&VoterRoutes::unmarkVoter));
}

}  // namespace tovana::api
