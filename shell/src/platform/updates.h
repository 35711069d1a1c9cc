// What the updater's portable half (core/updater_plugin.h) needs of the platform: one HTTPS GET
// for the update document and the package, the programs of a package to put in place, and the
// record of a release that could not start here. linux/update_client.h implements them on libcurl
// and the journalled replacement of the programs beside the executable.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"

namespace tovana::platform {

// One HTTPS GET. `on_start` gets the announced length (none when the server sends none) once
// the answer's body begins; `on_chunk` each received chunk's length. A body over `limit` bytes,
// a status other than 2xx, a redirect to another host and the time-out are failures.
class UpdateFetcher {
 public:
  virtual ~UpdateFetcher() = default;
  virtual Result<std::string> get(const std::string& url, std::chrono::milliseconds timeout, uint64_t limit,
                                  const std::function<void(std::optional<uint64_t>)>& on_start,
                                  const std::function<void(size_t)>& on_chunk) = 0;
};

// One program of an update package.
struct PackageEntry {
  std::string name;
  std::string_view bytes;  // a view into the package bytes
};

// A release whose first start failed here, after which the previous programs went back.
struct RolledBack {
  std::string version;
  bool told = false;  // the user has been told
};

}  // namespace tovana::platform
