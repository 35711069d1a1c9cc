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

namespace tovana::shell {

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
