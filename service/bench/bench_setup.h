// The administrator and set-up every benchmark's workspace is made with.
#pragma once

#include "storage/setup.h"

namespace tovana::bench {

inline constexpr const char* kPassword = "correct horse battery";
inline constexpr const char* kEmail = "ada@example.org";

inline storage::SetupRequest setupRequest() {
  storage::SetupRequest req;
  req.idempotencyKey = "bench";
  req.organization = "County Board";
  req.workspaceName = "North";
  req.scopeType = "division";
  req.scopeName = "North";
  req.adminName = "Ada";
  req.adminEmail = kEmail;
  req.adminPassword = kPassword;
  req.telemetry = "disabled";
  return req;
}

}  // namespace tovana::bench
