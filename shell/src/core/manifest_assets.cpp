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

AssetResponse serve_page_asset(std::string_view path) {
  if (path == "index.html") path = "/index.html";
  AssetResponse r;
  for (const EmbeddedAsset& a : page_assets()) {
    if (a.path != path) continue;
    if (!brotli_decode(a.data, a.size, a.raw_size, r.body)) return AssetResponse{};
    r.status = 200;
    r.content_type = std::string(a.content_type);
    r.headers.emplace_back("Content-Type", r.content_type);
    if (a.content_type == "text/html") {
      r.headers.emplace_back("Content-Security-Policy", content_security_policy_for(a.path));
    }
    return r;
  }
  return r;
}

}  // namespace tovana::shell
