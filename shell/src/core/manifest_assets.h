// The pages embedded in the program: the Brotli-compressed asset table and the script hashes of
// the content-security policy (both generated at build from the pages' build), the decoded window
// icon, and the answers of the pages' custom scheme.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tovana::shell {

struct EmbeddedAsset {
  std::string_view path;          // "/index.html"
  std::string_view content_type;  // "text/html"
  const unsigned char* data;      // one Brotli stream
  size_t size;
  size_t raw_size;                // decoded length
};

struct CspHashEntry {
  std::string_view page;    // "/index.html"
  std::string_view source;  // "'sha256-...'"
};

struct EmbeddedIcon {
  int width;
  int height;
  const unsigned char* rgba;
  size_t size;
};

// Generated tables.
std::span<const EmbeddedAsset> page_assets();
std::span<const CspHashEntry> csp_hashes();
EmbeddedIcon embedded_window_icon();

struct AssetResponse {
  int status = 404;
  std::string content_type;
  std::vector<std::pair<std::string, std::string>> headers;  // Content-Type included
  std::string body;
};

// The answer for a request path of the pages' origin: the decoded asset with its content type,
// the pages' content-security policy on the HTML document and "default-src 'none'" on the others,
// "index.html" taken as "/index.html"; for anything else (and for an asset that fails to decode)
// 404, an empty plain-text body and "default-src 'none'".
AssetResponse serve_page_asset(std::string_view path);

// Decodes one Brotli stream whose decoded length is known; false on any malformed input.
bool brotli_decode(const unsigned char* data, size_t size, size_t raw_size, std::string& out);

}  // namespace tovana::shell
