// What the route modules are given at start: the vault, the bootstrap token, the allowed origins,
// the telemetry wake-up, the cloud client, and the background work that start-up starts and
// shutdown stops. Route modules include this header, never service.h, so the service (which
// builds the router from every route module) and the route modules use each other one way.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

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

}  // namespace tovana::api
