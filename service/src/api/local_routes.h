// The frame of a route that runs one domain operation on the workspace's local rows and answers
// its outcome as JSON: the 423 gate while locked, the JSON body when there is one, the local
// context, the operation, then the status or the failure's answer. The voter, election, report
// and audit routes are built on it.
#pragma once

#include <nlohmann/json.hpp>  // asJSON builds the value inline

#include <functional>
#include <string_view>

#include "api/json.h"
#include "api/request.h"
#include "common/error.h"
#include "storage/local_context.h"
#include "storage/store.h"
#include "storage/vault.h"

namespace tovana::api {

// The domain result as the JSON record its toJSON gives.
template <typename T>
Result<nlohmann::ordered_json> asJSON(Result<T> r) {
  if (!r.ok()) return r.error();
  return nlohmann::ordered_json(toJSON(*r));
}

struct LocalRoutes {
  storage::VaultPtr vault;
  using Op = std::function<Result<nlohmann::ordered_json>(storage::Store&, const storage::LocalContext&)>;

  // Read routes: the 423 gate, the local context, the operation; `fail` answers any failure.
  void read(Request& req, Response& res, const std::function<void(const Error&)>& fail, const Op& op) const;

  // Write routes (and the turnout): the 423 gate, then the body when there is one, then the
  // operation; every failure is 400 with the route's code and the failure's text.
  void write(Request& req, Response& res, std::string_view code, const JsonFields* body, int status,
             const Op& op) const;

  // The failure answer of a read whose failures are unexpected: logged with `context`, then 500.
  std::function<void(const Error&)> internal(Response& res, std::string_view context) const;
};

}  // namespace tovana::api
