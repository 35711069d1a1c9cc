// The installation row that set-up writes once per workspace database: its id, the telemetry
// preference and whether set-up completed. Read by the bootstrap answer and by cloud profiles.
#pragma once

#include <optional>
#include <string>

#include "common/context.h"
#include "common/error.h"

namespace tovana::storage {

class Store;

// The first installation row (by creation), as the bootstrap answer and cloud-profile creation read
// it; nullopt when there is none. Failures: "read desktop bootstrap state: %w".
struct InstallationRow {
  std::string id;
  std::string telemetry;
  bool setupComplete = false;
};
Result<std::optional<InstallationRow>> readInstallation(const Context& ctx, Store& store);

}  // namespace tovana::storage
