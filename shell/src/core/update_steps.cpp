/*
 * Performs the updater's two network steps through the source's fetcher. It reads the endpoint's
 * update document and keeps it only when it offers a newer version. It then downloads that offer's
 * file and returns it only once its signature and trusted comment check out.
 */
#include "core/update_steps.h"

namespace tovana::shell {

using nlohmann::json;

Result<std::optional<UpdateDocument>> fetch_update_document(const UpdateSource& source,
                                                            std::chrono::milliseconds timeout) {
  auto body = source.fetcher->get(source.endpoint, timeout, kUpdateDocumentLimit, {}, {});
  if (!body.ok()) return body.error().wrap("Tovana could not reach the update service");
  TOVANA_ASSIGN(UpdateDocument doc, parse_update_document(*body, source.platform));
  TOVANA_ASSIGN(bool newer, is_newer(doc.version, source.current_version));
  // An offer equal to or older than the running version is no update rather than an error.
  if (!newer) return std::optional<UpdateDocument>();
  return std::optional<UpdateDocument>(std::move(doc));
}

Result<std::string> download_verified(const UpdateSource& source, const UpdateDocument& doc,
                                      std::chrono::milliseconds timeout,
                                      const std::function<void(json)>& event) {
  auto send = [&event](json m) {
    if (event) event(std::move(m));
  };
  // The key is parsed before downloading, so a malformed key fails without any network traffic.
  TOVANA_ASSIGN(MinisignKey key, parse_minisign_key_base64(source.public_key_base64));
  bool started = false;
  auto on_start = [&](std::optional<uint64_t> length) {
    started = true;
    send({{"event", "Started"}, {"data", {{"contentLength", length ? json(*length) : json(nullptr)}}}});
  };
  auto on_chunk = [&](size_t n) {
    if (n > 0) send({{"event", "Progress"}, {"data", {{"chunkLength", n}}}});
  };
  auto body = source.fetcher->get(doc.url, timeout, kUpdatePackageLimit, on_start, on_chunk);
  if (!body.ok()) return body.error().wrap("Tovana could not download the update");
  // When the fetcher never reported a start, Started is sent now with a null length, so listeners
  // always see it before Finished.
  if (!started) on_start(std::nullopt);
  TOVANA_ASSIGN(std::string comment, verify_minisign(key, *body, doc.signature));
  TOVANA_TRY(check_package_comment(comment, doc.version, source.platform, source.current_version));
  send({{"event", "Finished"}});
  return std::move(*body);
}

}  // namespace tovana::shell
