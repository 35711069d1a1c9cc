/*
 * Turns route outcomes into Response fields: JSON and error bodies go through writeJSON,
 * unexpected failures are logged and answered 500, and workbooks carry their exact length.
 * requireStore records the store it hands out on the Response, and settleWorkspaceAnswer, called
 * after the route has answered, checks that store and then drops it.
 */
#include "api/answers.h"

#include <nlohmann/json.hpp>

#include <algorithm>

#include "api/json.h"
#include "common/log.h"

namespace tovana::api {

void writeJSON(Response& res, int status, const nlohmann::json& value) {
  res.status = status;
  res.setHeader("Content-Type", "application/json");
  res.body = encodeJSON(value);
}

void writeJSON(Response& res, int status, const nlohmann::ordered_json& value) {
  res.status = status;
  res.setHeader("Content-Type", "application/json");
  res.body = encodeJSON(value);
}

void writeError(Response& res, int status, std::string_view code, std::string_view message) {
  nlohmann::json obj;  // key order: "code" before "error"
  if (!code.empty()) obj["code"] = std::string(code);
  obj["error"] = std::string(message);
  writeJSON(res, status, obj);
}

void internalError(Response& res, std::string_view context, const Error& cause) {
  logError(context, {{"error", cause.text()}});
  writeError(res, 500, "", kLocalServiceError);
}

void writeLocked(Response& res) { writeError(res, 423, kVaultLockedCode, kVaultLockedMessage); }

void writeEmpty(Response& res, int status) {
  res.status = status;
  res.body.clear();
}

void writeXLSX(Response& res, std::string_view filename, std::string bytes) {
  res.status = 200;
  res.setHeader("Content-Type", kXLSXContentType);
  res.setHeader("Content-Disposition", "attachment; filename=\"" + std::string(filename) + "\"");
  res.setHeader("Content-Length", std::to_string(bytes.size()));
  res.body = std::move(bytes);
}

std::optional<storage::StorePtr> requireStore(Response& res, storage::Vault& vault) {
  auto store = vault.useStore();
  // A failed lookup and a null store both count as locked, so the handler sees the same 423 for
  // either.
  if (!store.ok() || !*store) {
    writeLocked(res);
    return std::nullopt;
  }
  // Kept on the Response so that settleWorkspaceAnswer can later tell whether a lock closed this
  // store while the route ran.
  res.workspaceStore = *store;
  return *store;
}

void settleWorkspaceAnswer(Response& res) {
  if (!res.workspaceStore) return;
  // A 423 is left alone, and a success stays a success even if the store closed afterwards; only
  // other error statuses are replaced.
  if (res.workspaceStore->closed() && res.status >= 400 && res.status != 423) {
    // An export may already have set an attachment disposition; it is removed so that the 423 JSON
    // body is not presented as a file.
    res.headers.erase(std::remove_if(res.headers.begin(), res.headers.end(),
                                     [](const auto& h) { return equalsIgnoreCase(h.first, "Content-Disposition"); }),
                      res.headers.end());
    writeLocked(res);
  }
  // Reset on every path, whether or not the answer was rewritten, so the Response no longer holds
  // the store.
  res.workspaceStore.reset();
}

}  // namespace tovana::api
