// The cloud profile routes (list, add, re-check, remove, activate) and the stand-alone address
// check. Every address is checked against its instance manifest before it is stored, re-checked
// or made active; the check runs without the vault's lock and may take up to five seconds.
#pragma once

#include "api/router.h"
#include "api/service_deps.h"

namespace tovana::api {

void registerCloudRoutes(Router& router, const ServiceDeps& deps);

}  // namespace tovana::api
