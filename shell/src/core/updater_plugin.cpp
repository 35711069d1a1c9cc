#include "core/updater_plugin.h"

#include <fmt/format.h>

#include <set>
#include <mutex>
#include <thread>

namespace tovana::shell {

namespace {

using nlohmann::json;

constexpr auto kDefaultCheckTimeout = std::chrono::milliseconds(15000);
constexpr auto kDefaultDownloadTimeout = std::chrono::milliseconds(120000);
constexpr int64_t kLongestTimeoutMs = 30LL * 60 * 1000;

// The update found by a check, held under its rid.
struct PendingUpdate {
  UpdateDocument doc;
  std::mutex mu;
  std::optional<std::string> package;  // downloaded and verified
};

struct Shared {
  UpdaterDeps deps;
  std::mutex mu;
  std::optional<uint32_t> last_rid;  // the pending update of the last check, released by the next
  std::set<uint32_t> owned;          // every rid the updater handed out (rids are never reused)
  // A download or install is running. One at a time in all, whichever update it is for: a check
  // in between makes a new pending update, and two installs would replace the programs together.
  bool busy = false;
};

Result<std::chrono::milliseconds> timeout_of(const json& args, std::chrono::milliseconds fallback,
                                             std::string_view cmd) {
  if (!args.contains("timeout") || args["timeout"].is_null()) return fallback;
  const json& t = args["timeout"];
  if (!t.is_number() || t.get<double>() <= 0) return errorf("Invalid timeout for {}.", cmd);
  const double ms = t.get<double>();
  return std::chrono::milliseconds(ms > static_cast<double>(kLongestTimeoutMs) ? kLongestTimeoutMs
                                                                               : static_cast<int64_t>(ms));
}

Result<std::shared_ptr<PendingUpdate>> pending_of(PageBridge& bridge, Shared& shared, const json& args,
                                                  std::string_view cmd) {
  if (!args.contains("rid") || !args["rid"].is_number_unsigned() || args["rid"].get<uint64_t>() > UINT32_MAX) {
    return errorf("Command {} needs the number rid.", cmd);
  }
  const auto rid = args["rid"].get<uint32_t>();
  bool ours;
  {
    std::lock_guard<std::mutex> l(shared.mu);
    ours = shared.owned.count(rid) > 0;
  }
  // The resource table holds handles of any kind: only the updater's own rids are read as updates.
  auto held = ours ? bridge.resources().get(rid) : nullptr;
  if (!held) return Error("No update is pending under this rid (it may have been released).");
  return std::static_pointer_cast<PendingUpdate>(held);
}

// The endpoint's document, and the update when its version is newer than the program's.
Result<std::optional<UpdateDocument>> check_for_update(Shared& shared, std::chrono::milliseconds timeout) {
  TOVANA_ASSIGN(std::optional<UpdateDocument> doc, fetch_update_document(shared.deps, timeout));
  // A release that could not start here and was undone is not offered again.
  if (doc && shared.deps.rolled_back) {
    if (auto undone = shared.deps.rolled_back(); undone && undone->version == doc->version) {
      return std::optional<UpdateDocument>();
    }
  }
  return doc;
}

// Hands progress events to the page's channel in order, from the worker thread.
class Progress {
 public:
  Progress(std::shared_ptr<Shared> shared, std::optional<uint64_t> channel)
      : shared_(std::move(shared)), channel_(channel) {}

  void send(json message) {
    if (!channel_) return;
    const uint64_t index = next_++;
    auto shared = shared_;
    const uint64_t id = *channel_;
    shared->deps.post([shared, id, index, message = std::move(message)]() {
      shared->deps.evaluate(channel_delivery_script(id, index, message));
    });
  }
  void end() {
    if (!channel_) return;
    auto shared = shared_;
    const uint64_t id = *channel_, count = next_;
    shared->deps.post([shared, id, count]() { shared->deps.evaluate(channel_delivery_script(id, count, std::nullopt)); });
  }

 private:
  std::shared_ptr<Shared> shared_;
  std::optional<uint64_t> channel_;
  uint64_t next_ = 0;
};

Status install_package(Shared& shared, const std::string& package, const UpdateDocument& release) {
  if (shared.deps.run_installer) return shared.deps.run_installer(package, release);
  TOVANA_ASSIGN(auto entries, read_update_package(package));
  return shared.deps.install(entries);
}

void hand_over(Shared& shared, std::thread t) {
  if (shared.deps.adopt) {
    shared.deps.adopt(std::move(t));
  } else if (t.joinable()) {
    t.join();
  }
}

// Runs `work` on a thread of its own and completes the call on the main thread.
void in_background(const std::shared_ptr<Shared>& shared, PluginDone done, std::function<PluginResult()> work) {
  hand_over(*shared, std::thread([shared, done = std::move(done), work = std::move(work)]() mutable {
    PluginResult r = work();
    work = nullptr;  // its hold of the pending update ends before the page hears of the result
    shared->deps.post([done = std::move(done), r = std::move(r)]() mutable { done(std::move(r)); });
  }));
}

// Claims the updater for one download or install; released when the guard goes.
struct BusyGuard {
  std::shared_ptr<Shared> shared;
  explicit BusyGuard(std::shared_ptr<Shared> s) : shared(std::move(s)) {}
  BusyGuard(const BusyGuard&) = delete;
  BusyGuard& operator=(const BusyGuard&) = delete;
  ~BusyGuard() {
    std::lock_guard<std::mutex> l(shared->mu);
    shared->busy = false;
  }
};

Result<std::shared_ptr<BusyGuard>> claim(const std::shared_ptr<Shared>& shared) {
  {
    std::lock_guard<std::mutex> l(shared->mu);
    if (shared->busy) {
      return Error("Tovana is already downloading or installing an update; wait for it to finish.");
    }
    shared->busy = true;
  }
  return std::make_shared<BusyGuard>(shared);
}

void download_command(PageBridge& bridge, const std::shared_ptr<Shared>& shared, const json& args, PluginDone done,
                      std::string_view cmd, bool then_install) {
  auto pending = pending_of(bridge, *shared, args, cmd);
  if (!pending.ok()) return done(pending.error());
  auto timeout = timeout_of(args, kDefaultDownloadTimeout, cmd);
  if (!timeout.ok()) return done(timeout.error());
  std::optional<uint64_t> channel = args.contains("onEvent") ? channel_id(args["onEvent"]) : std::nullopt;
  auto p = *pending;
  auto held = claim(shared);
  if (!held.ok()) return done(held.error());
  in_background(shared, std::move(done), [shared, p, held = *held, channel, t = *timeout, then_install]() -> PluginResult {
    Progress progress(shared, channel);
    auto package = download_verified(shared->deps, p->doc, t, [&progress](json m) { progress.send(std::move(m)); });
    progress.end();
    if (!package.ok()) return package.error();
    if (then_install) {
      Status s = install_package(*shared, *package, p->doc);
      if (!s.ok()) return s.error();
    } else {
      std::lock_guard<std::mutex> l(p->mu);
      p->package = std::move(*package);
    }
    return json(nullptr);
  });
}

}  // namespace

void ThreadKeeper::adopt(std::thread t) {
  std::lock_guard<std::mutex> l(mu_);
  threads_.push_back(std::move(t));
}

void ThreadKeeper::join_all() {
  std::vector<std::thread> taken;
  {
    std::lock_guard<std::mutex> l(mu_);
    taken.swap(threads_);
  }
  for (auto& t : taken) {
    if (t.joinable()) t.join();
  }
}

void register_updater_commands(PageBridge& bridge, UpdaterDeps d) {
  auto shared = std::make_shared<Shared>();
  shared->deps = std::move(d);

  bridge.add_command("plugin:updater|check", [&bridge, shared](const json& args, PluginDone done) {
    auto timeout = timeout_of(args, kDefaultCheckTimeout, "plugin:updater|check");
    if (!timeout.ok()) return done(timeout.error());
    {
      // A new check replaces the pending update of the last one.
      std::lock_guard<std::mutex> l(shared->mu);
      if (shared->last_rid) bridge.resources().close(*shared->last_rid);
      shared->last_rid.reset();
    }
    hand_over(*shared, std::thread([&bridge, shared, t = *timeout, done = std::move(done)]() mutable {
      auto found = check_for_update(*shared, t);
      shared->deps.post([&bridge, shared, found = std::move(found), done = std::move(done)]() mutable {
        if (!found.ok()) return done(found.error());
        if (!*found) return done(json(nullptr));
        auto p = std::make_shared<PendingUpdate>();
        p->doc = std::move(**found);
        const uint32_t rid = bridge.resources().add(p);
        {
          std::lock_guard<std::mutex> l(shared->mu);
          shared->owned.insert(rid);
          shared->last_rid = rid;
        }
        done(json{{"rid", rid},
                  {"currentVersion", shared->deps.current_version},
                  {"version", p->doc.version},
                  {"date", p->doc.pub_date.empty() ? json(nullptr) : json(p->doc.pub_date)},
                  {"body", p->doc.notes}});
      });
    }));
  });

  bridge.add_command("plugin:updater|download", [&bridge, shared](const json& args, PluginDone done) {
    download_command(bridge, shared, args, std::move(done), "plugin:updater|download", false);
  });

  bridge.add_command("plugin:updater|download_and_install", [&bridge, shared](const json& args, PluginDone done) {
    download_command(bridge, shared, args, std::move(done), "plugin:updater|download_and_install", true);
  });

  // Once after a rollback: the release that could not start, and the version running instead.
  bridge.add_command("plugin:updater|rollback_notice", [shared](const json&, PluginDone done) {
    auto undone = shared->deps.rolled_back ? shared->deps.rolled_back() : std::nullopt;
    if (!undone || undone->told) return done(json(nullptr));
    if (shared->deps.rollback_told) shared->deps.rollback_told();
    done(json{{"version", undone->version}, {"currentVersion", shared->deps.current_version}});
  });

  bridge.add_command("plugin:updater|install", [&bridge, shared](const json& args, PluginDone done) {
    auto pending = pending_of(bridge, *shared, args, "plugin:updater|install");
    if (!pending.ok()) return done(pending.error());
    auto p = *pending;
    std::optional<std::string> package;
    {
      std::lock_guard<std::mutex> l(p->mu);
      package = p->package;
    }
    if (!package) return done(Error("No verified update is ready to install: download it first."));
    auto held = claim(shared);
    if (!held.ok()) return done(held.error());
    in_background(shared, std::move(done), [shared, p, held = *held, package = std::move(*package)]() -> PluginResult {
      Status s = install_package(*shared, package, p->doc);
      if (!s.ok()) return s.error();
      return json(nullptr);
    });
  });
}

}  // namespace tovana::shell
