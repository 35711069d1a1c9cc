// Delivery of queued analytics: one pass sends up to 20 of the oldest queued events through a
// sender and deletes them once the relay acknowledged them (so delivery is at least once); the
// worker runs passes at start, when an event is queued and at a fixed interval.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "api/telemetry_client.h"
#include "common/context.h"
#include "common/error.h"
#include "storage/store.h"
#include "storage/vault.h"

namespace tovana::api {

inline constexpr int64_t kTelemetryPassEvents = 20;
inline constexpr int kTelemetryFlushPasses = 5;
inline constexpr std::chrono::seconds kTelemetryPassDeadline{6};
inline constexpr std::chrono::seconds kTelemetryInterval{300};

// One delivery pass under store.telemetryMu: the number of events the relay accepted. Nothing is
// sent unless analytics are "enabled"; the sender's error is returned unchanged.
Result<int64_t> FlushTelemetry(const Context& ctx, storage::Store& store, TelemetrySender* sender);
// The same under the vault's shared lock; errVaultLocked unless unlocked.
Result<int64_t> FlushTelemetry(const Context& ctx, storage::Vault& vault, TelemetrySender* sender);

class TelemetryWorker;
// Fails with "telemetry worker requires a vault and sender" when either is missing.
Result<std::unique_ptr<TelemetryWorker>> NewTelemetryWorker(storage::VaultPtr vault,
                                                            std::shared_ptr<TelemetrySender> sender,
                                                            std::chrono::milliseconds interval);

class TelemetryWorker {
 public:
  ~TelemetryWorker();
  TelemetryWorker(const TelemetryWorker&) = delete;
  TelemetryWorker& operator=(const TelemetryWorker&) = delete;

  // Asks for a flush without waiting; a request already pending absorbs this one.
  void Trigger();
  // Flushes at once, then on every trigger or tick, until ctx is cancelled or stop() is called.
  void Run(const Context& ctx);
  // Run on a thread of the worker's own, with a child of ctx.
  void start(const Context& ctx);
  // Cancels the running pass and the loop; join() then waits for the thread.
  void stop();
  void join();

  // At most kTelemetryFlushPasses passes, each bounded by kTelemetryPassDeadline. Never throws.
  void flush(const Context& ctx);

 private:
  void flushPasses(const Context& ctx);
  friend Result<std::unique_ptr<TelemetryWorker>> NewTelemetryWorker(storage::VaultPtr,
                                                                     std::shared_ptr<TelemetrySender>,
                                                                     std::chrono::milliseconds);
  TelemetryWorker(storage::VaultPtr vault, std::shared_ptr<TelemetrySender> sender, std::chrono::milliseconds interval)
      : vault_(std::move(vault)), sender_(std::move(sender)), interval_(interval) {}

  storage::VaultPtr vault_;
  std::shared_ptr<TelemetrySender> sender_;
  std::chrono::milliseconds interval_;

  std::mutex mu_;
  std::condition_variable cv_;
  bool signal_ = false;  // the trigger queue of capacity one
  bool stopped_ = false;
  std::optional<Context> runCtx_;
  std::thread thread_;
};

}  // namespace tovana::api
