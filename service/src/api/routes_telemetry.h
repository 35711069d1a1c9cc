// The privacy and telemetry routes: the analytics preference, events queued by the pages, and the
// queue's status. A locked workspace answers 423; the event rules decide what may be queued.
#pragma once

#include "api/router.h"
#include "api/service_deps.h"

namespace tovana::api {

// Attaches "privacy", "telemetry" and "telemetryStatus".
void registerTelemetryRoutes(Router& router, const ServiceDeps& deps);

}  // namespace tovana::api
