// The instance manifest a cloud workspace address serves: where it lives, how large it may be,
// its record, and the reader that fills the record from the manifest's JSON text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.h"

namespace tovana::api {

inline constexpr std::string_view kCloudManifestPath = "/.well-known/tovana.json";
inline constexpr size_t kCloudManifestLimit = 16384;
inline constexpr std::string_view kCloudMsgInvalidManifest = "Tovana Cloud returned an invalid instance manifest.";

struct CloudInstanceManifest {
  int64_t schemaVersion = 0;
  std::string product;
  std::string launchPath;
  std::string connectionMode;
  std::string desktopDataSync;
};

// Parses one JSON value into the manifest: members of the wrong type, malformed JSON, text after
// the value (a NUL byte included) or nesting deeper than a request body may go (kJSONDepthLimit)
// fail; undeclared members are ignored; a bare null gives an empty manifest.
Result<CloudInstanceManifest> parseCloudManifest(std::string_view body);

}  // namespace tovana::api
