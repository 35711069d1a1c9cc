// The local service program: reads its environment, opens the vault, starts the telemetry
// worker, binds a loopback listener, announces readiness with one line on standard output,
// serves until it is asked to stop (SIGINT/SIGTERM, or the Windows console's control events) or
// serving ends, then shuts down in a fixed order.
// Every failure before serving is one ERROR log line and exit status 1.
#if defined(__linux__)
#include <malloc.h>
#endif

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "api/http_server.h"
#include "api/json.h"
#include "api/service.h"
#include "api/telemetry_client.h"
#include "api/telemetry_worker.h"
#include "common/log.h"
#include "common/origins.h"
#include "common/os.h"
#include "common/secure_bytes.h"
#include "common/text.h"
#include "storage/vault.h"

using namespace tovana;

namespace {

constexpr auto kShutdownBudget = std::chrono::seconds(5);

std::string envValue(const char* name) {
  auto v = os::environmentValue(name);
  return v ? trim(*v) : std::string();
}

int run() {
  std::string token = envValue("TOVANA_DESKTOP_TOKEN");
  if (token.size() < 32) {
    logError("TOVANA_DESKTOP_TOKEN must contain at least 32 characters");
    return 1;
  }

  std::string dataDir = envValue("TOVANA_DESKTOP_DATA_DIR");
  if (dataDir.empty()) {
    auto base = os::userConfigDir();
    if (!base.ok()) {
      logError("resolve user configuration directory", {{"error", base.error().text()}});
      return 1;
    }
    dataDir = *base + "/Tovana";
  }

  auto vault = storage::OpenVault(dataDir);
  if (!vault.ok()) {
    logError("open local vault", {{"error", vault.error().text()}});
    return 1;
  }

  Context background = Context::background().withCancel();

  std::string endpoint = envValue("TOVANA_TELEMETRY_ENDPOINT");
  if (endpoint.empty()) endpoint = TOVANA_TELEMETRY_ENDPOINT;
  auto client = api::NewTelemetryClient(endpoint, TOVANA_APP_VERSION, os::kPlatformName, std::nullopt);
  if (!client.ok()) {
    logError("configure desktop telemetry", {{"code", "invalid_configuration"}});
    return 1;
  }
  auto worker = api::NewTelemetryWorker(*vault, *client, api::kTelemetryInterval);
  if (!worker.ok()) {
    logError("configure desktop telemetry worker", {{"code", "invalid_configuration"}});
    return 1;
  }
  std::shared_ptr<api::TelemetryWorker> telemetry = std::move(*worker);

  api::BackgroundTasks tasks;
  telemetry->start(background);
  tasks.add(
      "telemetry", [telemetry] { telemetry->stop(); }, [telemetry] { telemetry->join(); });

  api::ServiceDeps deps;
  deps.vault = *vault;
  deps.token = token;
  deps.allowedOrigins.assign(kAllowedOrigins.begin(), kAllowedOrigins.end());
  deps.telemetryTrigger = [telemetry] { telemetry->Trigger(); };
  deps.background = &tasks;
  auto handler = api::NewHandler(deps);
  if (!handler.ok()) {
    logError("create local service", {{"error", handler.error().text()}});
    tasks.stopAll();
    return 1;
  }

  api::HttpServer server(*handler);
  if (auto st = server.listen(envValue("TOVANA_DESKTOP_ADDR").empty() ? "127.0.0.1:0"
                                                                      : envValue("TOVANA_DESKTOP_ADDR"));
      !st.ok()) {
    logError("bind local service", {{"error", st.error().text()}});
    tasks.stopAll();
    return 1;
  }
  if (!server.boundIsLoopback()) {
    logError("local service refused non-loopback address");
    tasks.stopAll();
    return 1;
  }

  // Stop requests are subscribed before the line goes out, so a stop asked for right after
  // readiness is never lost.
  std::mutex waitMu;
  std::condition_variable waitCv;
  bool signalled = false;
  bool servingEnded = false;
  auto stops = os::onStopRequest([&] {
    std::lock_guard<std::mutex> l(waitMu);
    signalled = true;
    waitCv.notify_all();
  });
  if (!stops.ok()) {
    logError("subscribe to stop requests", {{"error", stops.error().text()}});
    tasks.stopAll();
    return 1;
  }

  nlohmann::json ready;
  ready["address"] = server.boundAddress();
  ready["version"] = TOVANA_APP_VERSION;
  std::string line = "TOVANA_DESKTOP_READY " + ready.dump() + "\n";
  os::writeStdout(line);  // a failure to announce is not fatal: the listener serves anyway

  Status served;
  std::thread serving([&] {
    Status s = server.serve();
    std::lock_guard<std::mutex> l(waitMu);
    served = std::move(s);
    servingEnded = true;
    waitCv.notify_all();
  });
  {
    std::unique_lock<std::mutex> l(waitMu);
    waitCv.wait(l, [&] { return signalled || servingEnded; });
  }
  if (signalled) {
    logInfo("desktop shutdown requested");
  } else if (!served.ok()) {
    logError("local service stopped", {{"error", served.error().text()}});
  }

  if (auto st = server.shutdown(kShutdownBudget); !st.ok()) {
    logError("local service shutdown", {{"error", st.error().text()}});
  }
  serving.join();
  background.cancel();
  tasks.stopAll();
  (void)(*vault)->Close();
  // Last: a console close event ends the process as soon as its handler is let go.
  stops->reset();
  return 0;
}

}  // namespace

int main() {
  // The process holds decrypted voters' data: no core dump may ever carry it to disk, and no
  // other process of the user may attach to read it.
  os::hardenProcess();
#if defined(__GLIBC__)
  // Memory follows the work: two heaps rather than one for each thread that ever allocated (a
  // connection's thread frees into the heap it happened to use, and each heap kept what was freed
  // into it), and every block of 256 KiB or more mapped apart and given back when freed, rather
  // than the threshold rising after the first large block and large buffers splitting the heaps.
  mallopt(M_ARENA_MAX, 2);
  mallopt(M_MMAP_THRESHOLD, 256 * 1024);
#endif
  // Nor may memory freed by a library that read an upload keep it (the program's own allocation
  // entry points wipe it where they are linked in).
#ifndef TOVANA_WIPING_MALLOC
  wipeFreedMemory();
#endif
  return run();
}
