/*
 * Binds the updater and the first-start steps to the folder of the running executable: each
 * callback resolves module_path and works on its parent folder. windows_updater_deps downloads
 * through libcurl and applies updates only through run_installer, which stages the installer and
 * then calls end_program. recover_windows_programs runs at start-up before the service starts.
 * installed_pair_steps supplies the confirm, restore, record and restart steps for a trial start.
 */
#include "platform/windows/update_client.h"

#include <cstdio>
#include <filesystem>
#include <memory>

#include "platform/curl_update_fetcher.h"
#include "platform/windows/update_installer.h"
#include "platform/windows/win_folders.h"

namespace tovana::platform {

namespace {

Result<std::filesystem::path> program_path() {
  TOVANA_ASSIGN(std::string self, module_path());
  return std::filesystem::u8path(self);
}

}  // namespace

// end_program is moved into run_installer's lambda, and install_and_end calls it only after
// staging succeeds.
shell::UpdaterDeps windows_updater_deps(const shell::AppContext& ctx, std::function<void()> end_program) {
  shell::UpdaterDeps d;
  d.fetcher = std::make_shared<CurlUpdateFetcher>();
  d.endpoint = ctx.plugins["updater"]["endpoints"][0].get<std::string>();
  d.public_key_base64 = ctx.plugins["updater"]["pubkey"].get<std::string>();
  d.current_version = ctx.version;
  d.platform = std::string(shell::update_platform_key());
  // Plain package installs are refused; on this platform only run_installer applies an update.
  d.install = [](const std::vector<PackageEntry>&) -> Status {
    return Error("Tovana could not install the update: Windows updates come as installers");
  };
  d.run_installer = [identifier = ctx.identifier, end = std::move(end_program)](
                        const std::string& installer, const shell::UpdateDocument& release) -> Status {
    TOVANA_ASSIGN(std::filesystem::path self, program_path());
    return install_and_end(identifier, self.parent_path(), installer, release.version, end);
  };
  d.rolled_back = []() -> std::optional<RolledBack> {
    auto self = program_path();
    if (!self.ok()) return std::nullopt;
    return read_rollback(self->parent_path());
  };
  d.rollback_told = [] {
    auto self = program_path();
    if (!self.ok()) return;
    if (Status s = mark_rollback_told(self->parent_path()); !s.ok()) {
      std::fprintf(stderr, "%s\n", s.error().text().c_str());
    }
  };
  return d;
}

std::optional<InstalledPairRecovery> recover_windows_programs() {
  auto self = program_path();
  // When the program's own path cannot be found, an empty recovery comes back rather than none, so
  // the service starts without a hold.
  if (!self.ok()) return InstalledPairRecovery{};
  auto recovered = recover_installed_pair(self->parent_path(), *self);
  if (!recovered.ok()) {
    std::fprintf(stderr, "%s\n", recovered.error().text().c_str());
    return std::nullopt;
  }
  // The release in place is the one the entry names, also after a rollback put it back.
  if (!recovered->restart) {
    // Skipped when restart is set, because the release in place is then not this program's.
    if (Status s = name_installed_version(self->parent_path(), shell::kAppVersion); !s.ok()) {
      std::fprintf(stderr, "%s\n", s.error().text().c_str());
    }
  }
  return *recovered;
}

shell::InstalledPairSteps installed_pair_steps(std::function<Status()> run_restored) {
  auto self = program_path();
  const std::filesystem::path path = self.ok() ? *self : std::filesystem::path();
  const std::filesystem::path dir = path.parent_path();
  return {
      [dir] { return confirm_installed_pair(dir); },
      [dir, path]() -> Status {
        TOVANA_ASSIGN(bool put_back, restore_previous_pair(dir, path));
        (void)put_back;  // the program in place runs next either way
        return {};
      },
      [dir] { return record_rollback(dir, shell::kAppVersion); },
      std::move(run_restored),
  };
}

}  // namespace tovana::platform
