/*
 * Implements the two route frames. `read` takes the store and local context through
 * requireLocalStore and leaves every failure to `fail`. `write` checks the store, the optional
 * body and the context itself, answering each failure as 400 with the route's code.
 */
#include "api/local_routes.h"

#include "api/answers.h"
#include "api/route_inputs.h"

namespace tovana::api {

void LocalRoutes::read(Request& req, Response& res, const std::function<void(const Error&)>& fail,
                       const Op& op) const {
  auto ls = requireLocalStore(res, req, *vault, fail);
  if (!ls) return;
  auto out = op(*ls->store, ls->lc);
  if (!out.ok()) return fail(out.error());
  writeJSON(res, 200, *out);
}

void LocalRoutes::write(Request& req, Response& res, std::string_view code, const JsonFields* body, int status,
                        const Op& op) const {
  auto store = requireStore(res, *vault);
  if (!store) return;
  // The body is read and checked before the local context is loaded, so a bad body is refused
  // without touching the store's rows.
  if (body && !readJSON(req, *body).ok()) return writeError(res, 400, code, errInvalidBody.text);
  auto lc = storage::loadLocalContext(req.ctx, **store);
  if (!lc.ok()) return writeError(res, 400, code, lc.error().text());
  auto out = op(**store, *lc);
  if (!out.ok()) return writeError(res, 400, code, out.error().text());
  writeJSON(res, status, *out);
}

std::function<void(const Error&)> LocalRoutes::internal(Response& res, std::string_view context) const {
  // `res` and `context` are captured by reference, so the returned function must not be called
  // once the response or the text `context` views is gone.
  return [&res, context](const Error& e) { internalError(res, context, e); };
}

}  // namespace tovana::api
