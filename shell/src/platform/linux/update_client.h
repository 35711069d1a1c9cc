// The updater's Linux half: HTTPS on libcurl (certificate checks on, redirects followed only
// within the same host, a time-out over the whole exchange) and the replacement of the two
// programs beside the executable.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "core/updater_plugin.h"

namespace tovana::platform {

class CurlUpdateFetcher : public shell::UpdateFetcher {
 public:
  CurlUpdateFetcher() = default;
  Result<std::string> get(const std::string& url, std::chrono::milliseconds timeout, uint64_t limit,
                          const std::function<void(std::optional<uint64_t>)>& on_start,
                          const std::function<void(size_t)>& on_chunk) override;

 protected:
  // A PEM file of trusted authorities in place of the system's; set only by the tests' subclass.
  std::string ca_file_;
};

// Replaces the programs of `entries` in `dir`: each new program is written beside its old one
// (mode 0755) and synced, the old ones are kept under a second name, then the new ones are
// renamed into place; if a rename fails, those already renamed are put back. The kept old ones
// are removed once every new program is in place.
Status replace_programs(const std::filesystem::path& dir, const std::vector<shell::PackageEntry>& entries);

// The folder of the running executable.
Result<std::filesystem::path> executable_dir();

}  // namespace tovana::platform
