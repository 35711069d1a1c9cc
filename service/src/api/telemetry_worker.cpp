/*
 * Delivers queued analytics: FlushTelemetry reads, decodes and revalidates the oldest rows, sends
 * them as one batch and deletes them only after Send succeeded. The worker's Run loop calls flush,
 * which runs up to kTelemetryFlushPasses passes with a fresh deadline each, then sleeps until a
 * Trigger, a due tick, stop() or cancellation. signal_, stopped_ and runCtx_ are shared between
 * the loop and the calling threads, guarded by mu_ and signalled through cv_.
 */
#include "api/telemetry_worker.h"

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "common/log.h"
#include "storage/telemetry_queue.h"

namespace tovana::api {

namespace tc = telemetry_contract;
using storage::Store;
using storage::StorePtr;

namespace {

// Parallel vectors: ids[i] is the row of events[i], and only the ids are used to delete what was
// sent.
struct QueuedEvents {
  std::vector<std::string> ids;
  std::vector<Event> events;
};

// Reads the oldest queued events after removing expired ones; none unless analytics are enabled.
Result<QueuedEvents> readQueued(const Context& ctx, Store& store) {
  QueuedEvents out;
  // At most kTelemetryPassEvents (20) rows per pass.
  TOVANA_ASSIGN(auto rows, storage::readQueuedTelemetry(ctx, store, kTelemetryPassEvents));
  for (storage::QueuedTelemetryEvent& row : rows) {
    Event e;
    e.name = std::move(row.name);
    try {
      e.properties = nlohmann::json::parse(row.propertiesJSON);
    } catch (const nlohmann::json::exception& ex) {
      // A row that does not parse fails the whole pass: nothing is sent and every row stays
      // queued.
      return Error(ex.what()).wrap("decode queued telemetry");
    }
    if (!e.properties.is_object() && !e.properties.is_null()) {
      return Error("properties are not an object").wrap("decode queued telemetry");
    }
    // Rows are checked against the contract again before sending; one that no longer passes stops
    // delivery of the batch.
    if (auto invalid = tc::ValidateEvent(e.name, e.properties)) {
      return Error(*invalid).wrap("validate queued telemetry");
    }
    out.ids.push_back(std::move(row.id));
    out.events.push_back(std::move(e));
  }
  return out;
}

}  // namespace

Result<int64_t> FlushTelemetry(const Context& ctx, Store& store, TelemetrySender* sender) {
  if (sender == nullptr) return Error("telemetry sender is required");
  // telemetryMu stays held through Send and the delete, so SetTelemetryPreference and
  // QueueTelemetry on this store wait, and the rows of a sent batch cannot change between the send
  // and the delete.
  std::lock_guard<std::mutex> lock(store.telemetryMu);
  // The connection is not held while the relay is asked: other work on the store goes on.
  TOVANA_ASSIGN(QueuedEvents queued, readQueued(ctx, store));
  // An empty batch returns 0 without contacting the sender.
  if (queued.events.empty()) return int64_t{0};
  TOVANA_TRY(sender->Send(ctx, queued.events));

  // If the delete fails after a successful send, the error is returned and the rows remain, so
  // they are sent again on a later pass.
  TOVANA_TRY(storage::deleteDeliveredTelemetry(ctx, store, queued.ids));
  return static_cast<int64_t>(queued.ids.size());
}

Result<int64_t> FlushTelemetry(const Context& ctx, storage::Vault& vault, TelemetrySender* sender) {
  return vault.withStoreShared([&](const StorePtr& s) { return FlushTelemetry(ctx, *s, sender); });
}

Result<std::unique_ptr<TelemetryWorker>> NewTelemetryWorker(storage::VaultPtr vault,
                                                            std::shared_ptr<TelemetrySender> sender,
                                                            std::chrono::milliseconds interval) {
  if (!vault || !sender) return Error("telemetry worker requires a vault and sender");
  if (interval <= std::chrono::milliseconds::zero()) return Error("telemetry worker interval must be positive");
  return std::unique_ptr<TelemetryWorker>(new TelemetryWorker(std::move(vault), std::move(sender), interval));
}

// stop() then join() so the thread, which uses this object's members, has ended before they are
// destroyed.
TelemetryWorker::~TelemetryWorker() {
  stop();
  join();
}

void TelemetryWorker::Trigger() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    // signal_ is set under mu_ so that the loop cannot miss it between its check and its wait;
    // several triggers before the loop wakes collapse into one.
    signal_ = true;
  }
  cv_.notify_all();
}

void TelemetryWorker::flush(const Context& ctx) {
  // The worker outlives any one failed round: a throw is logged and the next round comes as usual.
  try {
    flushPasses(ctx);
  } catch (const std::exception& e) {
    logError("desktop telemetry delivery failed", {{"error", describeException(e)}});
  } catch (...) {
    logError("desktop telemetry delivery failed", {{"error", "unexpected exception"}});
  }
}

// Example: 45 queued events give passes of 20, 20 and 5; the short pass ends the flush. At most 5
// passes, so 100 events, per flush.
void TelemetryWorker::flushPasses(const Context& ctx) {
  for (int pass = 0; pass < kTelemetryFlushPasses; ++pass) {
    const Context passCtx = ctx.withTimeout(kTelemetryPassDeadline);
    auto delivered = FlushTelemetry(passCtx, *vault_, sender_.get());
    // Marks only the pass's child context as cancelled; err() looks up the parent chain, never
    // down, so ctx stays live.
    passCtx.cancel();
    if (!delivered.ok()) {
      // A locked vault ends the flush without logging.
      if (delivered.error().is(storage::errVaultLocked)) return;
      // Errors without a delivery code, such as storage or decode failures, are logged as
      // "queue_unavailable"; either way the rows wait for the next trigger or tick.
      const std::string code = telemetryDeliveryCode(delivered.error()).value_or("queue_unavailable");
      logInfo("desktop telemetry delivery deferred", {{"code", code}});
      return;
    }
    if (*delivered == 0) return;
    logInfoValues("desktop telemetry delivered", {{"events", *delivered}});
    // Fewer than 20 events means the queue was drained.
    if (*delivered < kTelemetryPassEvents) return;
  }
}

void TelemetryWorker::Run(const Context& ctx) {
  using Clock = std::chrono::steady_clock;
  // Waits are cut into slices so that a context cancelled from outside is noticed promptly.
  constexpr auto kSlice = std::chrono::milliseconds(250);
  // The first tick falls one interval after Run starts, after the initial flush.
  auto nextTick = Clock::now() + interval_;
  while (true) {
    flush(ctx);
    std::unique_lock<std::mutex> lock(mu_);
    while (true) {
      // Checked before signal_, so a stop or cancellation wins over a pending trigger.
      if (stopped_ || ctx.done()) return;
      if (signal_) {
        signal_ = false;
        break;
      }
      const auto now = Clock::now();
      if (now >= nextTick) {
        // One tick is due; ticks missed while a flush ran are dropped.
        while (nextTick <= now) nextTick += interval_;
        break;
      }
      // Wakes at the earlier of the next tick and the slice end, or sooner on notify; spurious
      // wake-ups just return to the checks above.
      cv_.wait_until(lock, std::min(nextTick, now + kSlice));
    }
  }
}

void TelemetryWorker::start(const Context& ctx) {
  std::lock_guard<std::mutex> lock(mu_);
  // A running worker or one already stopped is left as is, so a stopped worker is never restarted.
  if (thread_.joinable() || stopped_) return;
  // runCtx_ shares its state with the copy the thread runs on, so stop() cancelling it also
  // cancels each pass context, which is a child of it.
  runCtx_ = ctx.withCancel();
  thread_ = std::thread([this, c = *runCtx_] { Run(c); });
}

void TelemetryWorker::stop() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopped_ = true;
    if (runCtx_) runCtx_->cancel();
  }
  cv_.notify_all();
}

void TelemetryWorker::join() {
  // Without a started thread, or after an earlier join, this does nothing.
  if (thread_.joinable()) thread_.join();
}

}  // namespace tovana::api
