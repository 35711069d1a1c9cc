#include "core/manifest_assets.h"

#include <brotli/decode.h>

#include "core/manifest.h"

namespace tovana::shell {

bool brotli_decode(const unsigned char* data, size_t size, size_t raw_size, std::string& out) {
  out.assign(raw_size, '\0');
  size_t n = raw_size;
  // A zero-length output buffer is fine for an empty stream; the decoder wants a valid pointer.
  char dummy = 0;
  auto* dst = reinterpret_cast<uint8_t*>(raw_size == 0 ? &dummy : out.data());
  if (BrotliDecoderDecompress(size, data, &n, dst) != BROTLI_DECODER_RESULT_SUCCESS || n != raw_size) {
    out.clear();
    return false;
  }
  return true;
}

namespace {

// What is not one of the pages is no document either: a text answer in which nothing may load or
// run, whatever its name ends in.
constexpr std::string_view kNoContentPolicy = "default-src 'none'";

AssetResponse not_found() {
  AssetResponse r;
  r.status = 404;
  r.content_type = "text/plain; charset=utf-8";
  r.headers = {{"Content-Type", r.content_type},
               {"Content-Security-Policy", std::string(kNoContentPolicy)},
               {"X-Content-Type-Options", "nosniff"}};
  return r;
}

}  // namespace

AssetResponse serve_page_asset(std::string_view path) {
  if (path == "index.html") path = "/index.html";
  for (const EmbeddedAsset& a : page_assets()) {
    if (a.path != path) continue;
    AssetResponse r;
    if (!brotli_decode(a.data, a.size, a.raw_size, r.body)) return not_found();
    r.status = 200;
    r.content_type = std::string(a.content_type);
    r.headers.emplace_back("Content-Type", r.content_type);
    // The document gets the pages' policy; the script, style sheet and icon, shown on their own,
    // may load nothing.
    r.headers.emplace_back("Content-Security-Policy", a.content_type == "text/html"
                                                          ? content_security_policy_for(a.path)
                                                          : std::string(kNoContentPolicy));
    return r;
  }
  return not_found();
}

}  // namespace tovana::shell
