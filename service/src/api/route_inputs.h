// What the routes over the workspace's own rows read before they call the domain: decimal query
// numbers, the voter filters of a query string, and the open store with the local context its
// rows belong to. Shared by the voter, election, report, audit and export routes.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

#include "api/request.h"
#include "common/error.h"
#include "domain/queries.h"
#include "storage/local_context.h"
#include "storage/store.h"
#include "storage/vault.h"

namespace tovana::api {

// A decimal integer with an optional sign; empty or anything else is 0, values beyond the 64-bit
// range give the nearest limit. No range check: the domain clamps pages and ignores bad months.
int64_t queryInteger(std::string_view text);

// The voter filters from the first value of each query parameter, texts exactly as decoded.
domain::VoterFilters voterFiltersFromRequest(const Request& req);

// The open store and the local context the domain rows belong to. When the workspace is locked
// the 423 answer is written; when the context cannot be read `onError` writes the route's answer.
// Either way nullopt, and the handler returns at once.
struct LocalStore {
  storage::StorePtr store;
  storage::LocalContext lc;
};
std::optional<LocalStore> requireLocalStore(Response& res, const Request& req, storage::Vault& vault,
                                            const std::function<void(const Error&)>& onError);

}  // namespace tovana::api
