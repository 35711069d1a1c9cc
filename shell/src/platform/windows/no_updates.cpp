/*
 * Makes every updater action fail with a single message: the fetcher's get always returns that
 * error, install refuses, and no rollback is ever reported. The endpoint, key, version and
 * platform are still read from the context's updater plugin settings, as in a working build.
 */
#include "platform/windows/no_updates.h"

namespace tovana::platform {

namespace {

constexpr const char* kUnavailable = "Updates are not available in this build of Tovana Desktop.";

class NoFetcher final : public UpdateFetcher {
 public:
  Result<std::string> get(const std::string&, std::chrono::milliseconds, uint64_t,
                          const std::function<void(std::optional<uint64_t>)>&,
                          const std::function<void(size_t)>&) override {
    return Error(kUnavailable);
  }
};

}  // namespace

shell::UpdaterDeps unavailable_updater_deps(const shell::AppContext& ctx) {
  shell::UpdaterDeps d;
  d.fetcher = std::make_shared<NoFetcher>();
  d.endpoint = ctx.plugins["updater"]["endpoints"][0].get<std::string>();
  d.public_key_base64 = ctx.plugins["updater"]["pubkey"].get<std::string>();
  d.current_version = ctx.version;
  d.platform = std::string(shell::update_platform_key());
  d.install = [](const std::vector<PackageEntry>&) -> Status { return Error(kUnavailable); };
  d.rolled_back = []() -> std::optional<RolledBack> { return std::nullopt; };
  d.rollback_told = [] {};
  return d;
}

}  // namespace tovana::platform
