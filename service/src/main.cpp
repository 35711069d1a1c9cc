// The local service program: reads its environment, opens the vault, starts the telemetry
// worker, binds a loopback listener, announces readiness with one line on standard output,
// serves until SIGINT/SIGTERM or the end of serving, then shuts down in a fixed order.
// Every failure before serving is one ERROR log line and exit status 1.
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>

#include <csignal>
#include <cstdlib>
#include <string>
#include <thread>

#include "api/http_server.h"
#include "api/json.h"
#include "api/service.h"
#include "api/telemetry_client.h"
#include "api/telemetry_worker.h"
#include "common/log.h"
#include "common/origins.h"
#include "common/secure_bytes.h"
#include "common/text.h"
#include "storage/vault.h"

using namespace tovana;

namespace {

constexpr const char* kPlatform = "linux";
constexpr auto kShutdownBudget = std::chrono::seconds(5);

std::string envValue(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string() : trim(v);
}

// The user's configuration folder on this platform ($XDG_CONFIG_HOME, else ~/.config).
Result<std::string> userConfigDir() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  if (xdg != nullptr && *xdg != '\0') {
    if (xdg[0] != '/') return Error("path in $XDG_CONFIG_HOME is relative");
    return std::string(xdg);
  }
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') return Error("neither $XDG_CONFIG_HOME nor $HOME are defined");
  return std::string(home) + "/.config";
}

int run() {
  std::string token = envValue("TOVANA_DESKTOP_TOKEN");
  if (token.size() < 32) {
    logError("TOVANA_DESKTOP_TOKEN must contain at least 32 characters");
    return 1;
  }

  std::string dataDir = envValue("TOVANA_DESKTOP_DATA_DIR");
  if (dataDir.empty()) {
    auto base = userConfigDir();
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
  auto client = api::NewTelemetryClient(endpoint, TOVANA_APP_VERSION, kPlatform, std::nullopt);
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

  // Signals are subscribed before the line goes out, so a stop asked for right after readiness
  // is never lost.
  boost::asio::io_context waitIoc;
  boost::asio::signal_set signals(waitIoc, SIGINT, SIGTERM);
  bool signalled = false;
  signals.async_wait([&](const boost::system::error_code& ec, int) {
    if (!ec) signalled = true;
    waitIoc.stop();
  });

  nlohmann::json ready;
  ready["address"] = server.boundAddress();
  ready["version"] = TOVANA_APP_VERSION;
  std::string line = "TOVANA_DESKTOP_READY " + ready.dump() + "\n";
  ssize_t written = ::write(STDOUT_FILENO, line.data(), line.size());
  (void)written;  // a failure to announce is not fatal: the listener serves anyway

  Status served;
  std::thread serving([&] {
    served = server.serve();
    boost::asio::post(waitIoc, [&] { waitIoc.stop(); });
  });
  waitIoc.run();
  if (signalled) {
    logInfo("desktop shutdown requested");
  } else if (!served.ok()) {
    logError("local service stopped", {{"error", served.error().text()}});
  }
  signals.cancel();

  if (auto st = server.shutdown(kShutdownBudget); !st.ok()) {
    logError("local service shutdown", {{"error", st.error().text()}});
  }
  serving.join();
  background.cancel();
  tasks.stopAll();
  (void)(*vault)->Close();
  return 0;
}

}  // namespace

int main() {
  // The process holds decrypted voters' data: no core dump may ever carry it to disk, and no
  // other process of the user may attach to read it.
  (void)prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
  const struct rlimit noCore{0, 0};
  (void)setrlimit(RLIMIT_CORE, &noCore);
  // Nor may memory freed by a library that read an upload keep it.
  wipeFreedMemory();
  // A closed pipe on standard output or error must not end the service.
  std::signal(SIGPIPE, SIG_IGN);
  return run();
}
