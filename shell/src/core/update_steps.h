// The updater's two network steps, shared by the page commands and by a program without pages:
// reading the update document, and downloading the offered file with its signature checked
// against the release offered.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/updater.h"
#include "platform/updates.h"

namespace tovana::shell {

using platform::UpdateFetcher;

// Where updates come from and what they must be.
struct UpdateSource {
  std::shared_ptr<UpdateFetcher> fetcher;
  std::string endpoint;          // "https://" + host + kUpdatePath
  std::string public_key_base64; // the manifest's "pubkey"
  std::string current_version;
  std::string platform;          // update_platform_key()
};

// The endpoint's document, and the release it offers when that is newer than the program.
Result<std::optional<UpdateDocument>> fetch_update_document(const UpdateSource& source,
                                                            std::chrono::milliseconds timeout);

// Downloads the file the document offers and checks its signature and trusted comment; gives the
// file only when both hold. `event` (may be empty) receives the progress events in order:
// {"event":"Started","data":{"contentLength": n or null}}, {"event":"Progress","data":{"chunkLength": n}}
// for each chunk, and {"event":"Finished"} once verified.
Result<std::string> download_verified(const UpdateSource& source, const UpdateDocument& doc,
                                      std::chrono::milliseconds timeout,
                                      const std::function<void(nlohmann::json)>& event);

}  // namespace tovana::shell
