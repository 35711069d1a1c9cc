// First-run set-up of a workspace database (installation, local profile, administrator), the
// bootstrap answer that tells the pages what state the workspace is in, and the sign-in check.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "storage/local_context.h"
#include "storage/profiles.h"

namespace tovana::storage {

class Store;

extern const Sentinel errAlreadyConfigured;   // "desktop installation is already configured"
extern const Sentinel errInvalidCredentials;  // "email or password is incorrect"

struct SetupRequest {
  std::string idempotencyKey;
  std::string organization;
  std::string workspaceName;
  std::string scopeType;
  std::string scopeName;
  std::string divisionKey;
  std::string adminName;
  std::string adminEmail;
  std::string adminPassword;
  std::string telemetry;
};

struct SetupResponse {
  std::string installationID;
  Profile workspace;
  std::string adminID;
  std::string telemetry;
};

struct BootstrapResponse {
  bool setupComplete = false;
  std::string vaultState;
  std::string installationID;  // omitted when empty
  std::string telemetry = "undecided";
  std::vector<Profile> profiles;
  std::optional<Profile> active;  // omitted when absent
};

nlohmann::ordered_json toJSON(const SetupResponse& r);
nlohmann::ordered_json toJSON(const BootstrapResponse& r);
Result<SetupResponse> setupResponseFromJSON(std::string_view text);

// The first failing rule, with the message the pages show.
Status validateSetup(const SetupRequest& r);

// The set-up transaction on a new database; a replay with a known idempotency key answers as before.
Result<SetupResponse> Setup(const Context& ctx, Store& store, const SetupRequest& r);

// Vault state "unlocked" with what the database holds.
Result<BootstrapResponse> Bootstrap(const Context& ctx, Store& store);
// The administrator's id, or errInvalidCredentials for every failure.
Result<std::string> Authenticate(const Context& ctx, Store& store, std::string_view email,
                                 std::string_view password);

}  // namespace tovana::storage
