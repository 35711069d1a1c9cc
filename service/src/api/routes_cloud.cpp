/*
 * Manages cloud profiles and the stand-alone address check over one shared object that holds the
 * vault, the telemetry trigger and a cloud client. Every route except validateCloud first requires
 * an open store. Each address goes through checkCloud, and only a passing check supplies the
 * checked address and the manifest's launch path that storage records. The connection state of a
 * stored profile is written back after each check. Errors here carry an empty code, with the
 * message as the text.
 */
#include "api/routes_cloud.h"

#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "api/answers.h"
#include "api/cloud_check.h"
#include "api/json.h"
#include "api/telemetry_queue.h"
#include "storage/profiles.h"

namespace tovana::api {
namespace {

using ojson = nlohmann::ordered_json;

struct CloudRoutes {
  storage::VaultPtr vault;
  std::function<void()> telemetryTrigger;
  std::shared_ptr<const CloudClient> client;

  void profiles(Request& req, Response& res) const {
    auto store = requireStore(res, *vault);
    if (!store) return;
    auto list = storage::ListProfiles(req.ctx, **store);
    // Any listing failure is an internal error; otherwise the profiles are wrapped as {"profiles":
    // [...]}.
    if (!list.ok()) return internalError(res, "list profiles", list.error());
    ojson items = ojson::array();
    for (const storage::Profile& p : *list) items.push_back(storage::toJSON(p));
    writeJSON(res, 200, ojson{{"profiles", std::move(items)}});
  }

  void createProfile(Request& req, Response& res) const {
    auto store = requireStore(res, *vault);
    if (!store) return;
    std::string name, organization, cloudURL;
    JsonFields fields;
    fields.text("name", &name).text("organization", &organization).text("cloud_url", &cloudURL);
    if (!readJSON(req, fields).ok()) return writeError(res, 400, "", errInvalidBody.text);
    // A failed check is never recorded here: nothing is stored for an address that did not pass.
    CloudCheckResult check = checkCloud(req.ctx, *client, cloudURL);
    if (!check.ok) return writeError(res, 502, "", check.message);
    // The stored address is the one the check returns, not the raw body value, together with the
    // manifest's launch path.
    auto up = storage::UpsertCloudProfile(req.ctx, **store, name, organization, check.cloudURL, true,
                                          check.manifest->launchPath);
    if (!up.ok()) return writeError(res, 400, "", up.error().text());
    // 201 when the upsert created a profile, 200 when it changed an existing one.
    writeJSON(res, up->created ? 201 : 200, storage::toJSON(up->profile));
  }

  void checkProfile(Request& req, Response& res) const {
    auto store = requireStore(res, *vault);
    if (!store) return;
    const std::string id = req.pathValue("id");
    auto profile = storage::GetProfile(req.ctx, **store, id);
    // Any lookup failure reads as not found; only cloud profiles go on to a check.
    if (!profile.ok()) return writeError(res, 404, "", "Cloud profile was not found.");
    if (profile->kind != "cloud") return writeError(res, 400, "", "Only cloud profiles can be checked.");
    CloudCheckResult check = checkCloud(req.ctx, *client, profile->cloudURL);
    if (check.ok) {
      auto updated = storage::SetCloudConnection(req.ctx, **store, id, true, check.manifest->launchPath);
      if (!updated.ok()) return internalError(res, "record cloud profile check", updated.error());
      return writeJSON(res, 200, storage::toJSON(*updated));
    }
    // The stored launch path stays: an empty one keeps it.
    auto updated = storage::SetCloudConnection(req.ctx, **store, id, false, "");
    if (!updated.ok()) return internalError(res, "record cloud profile failure", updated.error());
    // The 502 body carries both the check's message and the profile as recorded after the failure.
    writeJSON(res, 502, ojson{{"error", check.message}, {"profile", storage::toJSON(*updated)}});
  }

  void removeProfile(Request& req, Response& res) const {
    auto store = requireStore(res, *vault);
    if (!store) return;
    Status removed = storage::RemoveCloudProfile(req.ctx, **store, req.pathValue("id"));
    if (!removed.ok()) {
      // A missing profile answers 404; any other refusal from storage answers 400 with its text.
      if (removed.error().is(storage::errProfileNotFound)) return writeError(res, 404, "", storage::errProfileNotFound.text);
      return writeError(res, 400, "", removed.error().text());
    }
    writeEmpty(res, 204);
  }

  void activateProfile(Request& req, Response& res) const {
    auto store = requireStore(res, *vault);
    if (!store) return;
    std::string id;
    JsonFields fields;
    fields.text("profile_id", &id);
    if (!readJSON(req, fields).ok()) return writeError(res, 400, "", errInvalidBody.text);
    auto profile = storage::GetProfile(req.ctx, **store, id);
    // An unknown id is a 400 here, unlike checkProfile's 404.
    if (!profile.ok()) return writeError(res, 400, "", profile.error().text());
    if (profile->kind == "cloud") {
      // A cloud workspace opens only while its address passes the check at this moment.
      CloudCheckResult check = checkCloud(req.ctx, *client, profile->cloudURL);
      // On failure the disconnected state is recorded but the write's result is ignored, so the
      // 502 goes out whether or not that write succeeds.
      if (!check.ok) {
        (void)storage::SetCloudConnection(req.ctx, **store, id, false, "");  // best effort
        return writeError(res, 502, "", check.message);
      }
      auto updated = storage::SetCloudConnection(req.ctx, **store, id, true, check.manifest->launchPath);
      if (!updated.ok()) return internalError(res, "update cloud profile connection", updated.error());
    }
    // A cloud profile becomes active only after it has passed the check and been recorded; other
    // profiles come straight here.
    if (Status s = storage::SetActiveProfile(req.ctx, **store, id); !s.ok()) {
      return writeError(res, 400, "", s.error().text());
    }
    // The profile is read again after activation so that the answer and the telemetry event show
    // the freshly recorded connection.
    auto active = storage::GetProfile(req.ctx, **store, id);
    if (!active.ok()) return internalError(res, "read active profile", active.error());
    queueWorkspaceOpened(req.ctx, *vault, *active, telemetryTrigger);
    writeJSON(res, 200, storage::toJSON(*active));
  }

  // Needs no store, so it works while the vault is locked.
  void validateCloud(Request& req, Response& res) const {
    std::string cloudURL;
    JsonFields fields;
    fields.text("cloud_url", &cloudURL);
    if (!readJSON(req, fields).ok()) return writeError(res, 400, "", errInvalidBody.text);
    CloudCheckResult check = checkCloud(req.ctx, *client, cloudURL);
    // ordered_json keeps insertion order: a pass gives cloud_url, connected, launch_url and
    // message with 200; a failure gives only connected false and message with 502.
    ojson out = ojson::object();
    if (check.ok) out["cloud_url"] = check.cloudURL;
    out["connected"] = check.ok;
    if (check.ok) out["launch_url"] = storage::cloudLaunchURL(check.cloudURL, check.manifest->launchPath);
    out["message"] = check.message;
    writeJSON(res, check.ok ? 200 : 502, out);
  }
};

}  // namespace

void registerCloudRoutes(Router& router, const ServiceDeps& deps) {
  // One object is shared by all six handlers, so they all use the same client copy.
  auto routes = std::make_shared<CloudRoutes>();
  routes->vault = deps.vault;
  routes->telemetryTrigger = deps.telemetryTrigger;
  // A copy of the given client (its time-out clamped to the five-second budget), else the
  // platform's default with its own trust store.
  routes->client = std::make_shared<const CloudClient>(deps.cloudClient ? *deps.cloudClient : CloudClient());
  router.handle("profiles", bindRoute(routes, &CloudRoutes::profiles));
  router.handle("createProfile", bindRoute(routes, &CloudRoutes::createProfile));
  router.handle("checkProfile", bindRoute(routes, &CloudRoutes::checkProfile));
  router.handle("removeProfile", bindRoute(routes, &CloudRoutes::removeProfile));
  router.handle("activateProfile", bindRoute(routes, &CloudRoutes::activateProfile));
  router.handle("validateCloud", bindRoute(routes, &CloudRoutes::validateCloud));
}

}  // namespace tovana::api
