// How route handlers answer: JSON values, error objects ({"code":...,"error":...}), unexpected
// failures (logged with their cause, answered only with "local service error"), workbooks handed
// out (built whole in memory, sent with their exact length), and the gate that answers 423 while
// the workspace is locked, before any body is read.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <string>
#include <string_view>

#include "api/request.h"
#include "common/error.h"
#include "storage/store.h"
#include "storage/vault.h"

namespace tovana::api {

inline constexpr const char* kLocalServiceError = "local service error";
inline constexpr const char* kVaultLockedCode = "VAULT_LOCKED";
inline constexpr const char* kVaultLockedMessage = "Unlock this workspace to continue.";
inline constexpr const char* kXLSXContentType = "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet";

// "Content-Type: application/json", the status, the value and a line feed.
void writeJSON(Response& res, int status, const nlohmann::json& value);
void writeJSON(Response& res, int status, const nlohmann::ordered_json& value);
// {"code":...,"error":...}; "code" only when not empty.
void writeError(Response& res, int status, std::string_view code, std::string_view message);
// Logs `context` with the cause's text as "error", answers 500 {"error":"local service error"}.
void internalError(Response& res, std::string_view context, const Error& cause);
// 423 {"code":"VAULT_LOCKED","error":"Unlock this workspace to continue."}.
void writeLocked(Response& res);

// A status without a body (204).
void writeEmpty(Response& res, int status);
// 200 with the workbook's type, an attachment disposition naming `filename`, its length and bytes.
void writeXLSX(Response& res, std::string_view filename, std::string bytes);

// The open store, or the 423 answer and nullopt; the handler then returns at once. The store
// counts as in use by the request until settleWorkspaceAnswer.
std::optional<storage::StorePtr> requireStore(Response& res, storage::Vault& vault);
// Once the route has answered: a request whose store a lock closed under it (the lock stopped
// waiting) answers 423 for whatever failed, never the engine's sentence; then the store is let go.
void settleWorkspaceAnswer(Response& res);

}  // namespace tovana::api
