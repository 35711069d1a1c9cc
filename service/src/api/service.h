// The service's HTTP handler as a whole: the router built from all route modules and the handler
// that puts the cross-origin and token layers in front. What the modules are given (ServiceDeps,
// BackgroundTasks) is in service_deps.h.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "api/router.h"
#include "api/service_deps.h"
#include "common/error.h"

namespace tovana::api {

// Every route module's handlers attached to the full route table.
Router buildRouter(const ServiceDeps& deps);

// The complete handler: cross-origin layer, then token layer, then the router. Fails with
// "desktop vault is required" or "desktop bootstrap token must contain at least 32 characters".
Result<Handler> NewHandler(const ServiceDeps& deps);

// The cross-origin and token layers around `next` (NewHandler uses these with the router).
Handler withCors(std::vector<std::string> allowedOrigins, Handler next);
Handler withToken(std::string token, Handler next);
// Byte-for-byte equality whose time does not depend on where the texts differ.
bool tokenMatches(std::string_view given, std::string_view token);

}  // namespace tovana::api
