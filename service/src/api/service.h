// The service's HTTP handler as a whole: the shared parts every route module needs
// (ServiceDeps), the background work that start-up starts and shutdown stops, the router built
// from all route modules, and the handler that puts the cross-origin and token layers in front.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "api/router.h"
#include "common/error.h"
#include "storage/vault.h"

namespace tovana::api {

class CloudClient;

// Work that runs beside the HTTP server (telemetry delivery, import jobs). At shutdown every
// task is asked to stop, newest first, and then joined; nothing is left detached.
class BackgroundTasks {
 public:
  void add(std::string name, std::function<void()> stop, std::function<void()> join);
  // Stops and joins every task once; later calls do nothing.
  void stopAll();

 private:
  struct Task {
    std::string name;
    std::function<void()> stop;
    std::function<void()> join;
  };
  std::mutex mu_;
  std::vector<Task> tasks_;
};

// What route modules share. Built once at start, read-only afterwards (members are added as
// modules need them).
struct ServiceDeps {
  storage::VaultPtr vault;
  std::string token;
  std::vector<std::string> allowedOrigins;
  // Wakes the telemetry delivery worker after an event was queued; never blocks. May be empty.
  std::function<void()> telemetryTrigger;
  std::string appVersion = TOVANA_APP_VERSION;
  BackgroundTasks* background = nullptr;
  // The client of the cloud-address check; none means the platform's default.
  std::shared_ptr<const CloudClient> cloudClient;
};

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
