// The manifest's policy, permission table and updater key, and the embedded pages against the
// pages' build they were made from.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>

#include "core/manifest.h"
#include "core/manifest_assets.h"

namespace fs = std::filesystem;
using namespace tovana::shell;

namespace {

const char* const kPolicy =
    "default-src 'self'; connect-src ipc: http://ipc.localhost http://127.0.0.1:* http://localhost:* https:; "
    "img-src 'self' asset: http://asset.localhost data:; style-src 'self' 'unsafe-inline'; font-src 'self' data:; "
    "script-src 'self'";

std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string base64(const unsigned char* data, size_t n) {
  // EVP_EncodeBlock writes 4 characters per 3 input bytes plus a terminating NUL, so the buffer
  // holds one extra byte that the resize drops; for a 32-byte digest, (32+2)/3 = 11 groups give 44
  // characters in a 45-byte buffer.
  std::string out(4 * ((n + 2) / 3) + 1, '\0');
  int len = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(n));
  out.resize(static_cast<size_t>(len));
  return out;
}

std::string unbase64(const std::string& s) {
  // Decoding yields at most 3 bytes per 4 characters, so the input's size is always room enough.
  std::string out(s.size(), '\0');
  int len = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(s.data()), static_cast<int>(s.size()));
  // A negative length means the input is not valid base64, and the empty result then fails the
  // callers' later checks.
  if (len < 0) return {};
  // EVP_DecodeBlock counts the zero bytes that stand for '=' padding in its result, so one or two
  // are taken off; a 56-character line without padding stays 42 bytes.
  size_t pad = s.size() >= 2 && s[s.size() - 1] == '=' ? (s[s.size() - 2] == '=' ? 2 : 1) : 0;
  out.resize(static_cast<size_t>(len) - pad);
  return out;
}

}  // namespace

// The policy must match the expected text exactly, so both the text and its length are pinned; a
// difference in spacing or separators changes the length even where it is hard to see in the text.
TEST(Policy, TextAndLength) {
  EXPECT_EQ(content_security_policy(), kPolicy);
  EXPECT_EQ(content_security_policy().size(), 230u);
  // Pages without hashes get the plain policy.
  EXPECT_EQ(content_security_policy_for("/tovana-icon.svg"), kPolicy);
}

// The policy served with index.html must end in the SHA-256 source of the script that page loads,
// so a rebuild of the pages without regenerating the embedded policy fails here.
TEST(Policy, IndexHashIsTheScriptItLoads) {
  const fs::path dist = TOVANA_PAGES_DIST;
  const std::string html = readFile(dist / "index.html");
  std::smatch m;
  // Captures the path after the leading slash of the first script tag with a src attribute; the
  // page's inline content is not hashed.
  ASSERT_TRUE(std::regex_search(html, m, std::regex(R"rx(<script[^>]*\bsrc="/([^"]+)")rx")));
  const std::string script = readFile(dist / m[1].str());
  ASSERT_FALSE(script.empty());
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(script.data()), script.size(), digest);
  const std::string source = "'sha256-" + base64(digest, sizeof digest) + "'";
  // A 32-byte digest encodes to 44 base64 characters, and "'sha256-" adds 8 characters and the
  // closing quote 1.
  EXPECT_EQ(source.size(), 8u + 44u + 1u);
  EXPECT_EQ(content_security_policy_for("/index.html"), std::string(kPolicy) + " " + source);
}

TEST(Permissions, ResolvedTable) {
  auto ctx = build_context();
  ASSERT_TRUE(ctx.ok()) << ctx.error().text();
  const PermissionTable& t = ctx->permissions;
  // Each name must be allowed exactly as written for the window "main".
  for (const char* granted :
       {"desktop_runtime", "save_xlsx", "restart_local_service", "plugin:dialog|open", "plugin:dialog|save",
        "plugin:dialog|message", "plugin:dialog|confirm", "plugin:opener|open_url", "plugin:opener|reveal_item_in_dir",
        "plugin:process|restart", "plugin:process|exit", "plugin:resources|close", "plugin:updater|check",
        "plugin:updater|download", "plugin:updater|install", "plugin:updater|download_and_install",
        "plugin:updater|rollback_notice", "plugin:window|inner_size", "plugin:window|internal_toggle_maximize", "plugin:app|version",
        "plugin:event|listen"}) {
    EXPECT_TRUE(t.allows("main", granted)) << granted;
  }
  // Near misses are refused too: a trailing space, another case, an extra suffix or segment, the
  // empty name and a bare plugin name, so the table matches whole names only.
  for (const char* refused :
       {"plugin:window|set_size", "plugin:window|set_title", "plugin:window|close", "plugin:window|create",
        "plugin:webview|create_webview", "plugin:shell|spawn", "plugin:shell|execute", "plugin:shell|kill",
        "plugin:shell|stdin_write", "plugin:shell|open", "plugin:opener|open_path", "plugin:dialog|ask",
        "plugin:app|set_app_theme", "plugin:app|remove_data_store", "plugin:process|restart ", "DESKTOP_RUNTIME",
        "desktop_runtime2", "plugin:window", "", "plugin:resources|close|x"}) {
    EXPECT_FALSE(t.allows("main", refused)) << refused;
  }
  // The capability covers the window "main" only.
  EXPECT_FALSE(t.allows("other", "plugin:dialog|save"));
  EXPECT_FALSE(t.allows("other", "desktop_runtime"));
}

// Resolving a capability that names a grant absent from the permission manifests fails, and the
// error text must name the grant.
TEST(Permissions, UnknownGrantIsABuildFault) {
  Capability c = main_capability();
  c.permissions.push_back("dialog:allow-everything");
  auto r = resolve_permissions(c, permission_manifests());
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().text().find("dialog:allow-everything"), std::string::npos);
}

TEST(Permissions, OpenerScope) {
  auto ctx = build_context();
  ASSERT_TRUE(ctx.ok());
  for (const char* ok : {"mailto:someone@example.org", "tel:+441234", "http://example.org/", "https://example.org/x"}) {
    EXPECT_TRUE(ctx->permissions.url_allowed(ok)) << ok;
  }
  // Only the schemes accepted above may be opened; local files, scripts, other schemes, a scheme
  // with no rest and a leading space are refused.
  for (const char* no : {"file:///etc/passwd", "javascript:alert(1)", "ftp://example.org", "tovana://localhost/",
                         "smb://host/share", "", "https", " https://example.org", "data:text/html,x"}) {
    EXPECT_FALSE(ctx->permissions.url_allowed(no)) << no;
  }
}

TEST(Manifest, UpdaterKeyIsAMinisignPublicKey) {
  const nlohmann::json cfg = updater_config();
  EXPECT_EQ(cfg["endpoints"].size(), 1u);
  const std::string endpoint = cfg["endpoints"][0];
  // rfind from position 0 tests that the endpoint starts with https.
  EXPECT_EQ(endpoint.rfind("https://", 0), 0u);
  EXPECT_TRUE(endpoint.ends_with("/downloads/tovana/update/latest.json"));
  EXPECT_EQ(cfg["windows"]["installMode"], "passive");

  const std::string pub = cfg["pubkey"];
  // The key is a base64 encoding of a two-line text: an untrusted comment line and the key line,
  // each ending in a newline.
  EXPECT_EQ(pub.size(), 152u);
  const std::string text = unbase64(pub);
  ASSERT_TRUE(text.ends_with("\n"));
  const size_t nl = text.find('\n');
  const std::string comment = text.substr(0, nl);
  // Takes the text between the first newline and the final one, leaving out both.
  const std::string keyline = text.substr(nl + 1, text.size() - nl - 2);
  ASSERT_EQ(keyline.find('\n'), std::string::npos);
  std::smatch m;
  ASSERT_TRUE(std::regex_match(comment, m, std::regex("untrusted comment: .* ([0-9A-F]{16})")));
  EXPECT_EQ(keyline.size(), 56u);
  const std::string key = unbase64(keyline);
  // A minisign public key is 42 bytes: the two-byte algorithm "Ed", an eight-byte key id at
  // indices 2 to 9, then the 32-byte key; 42 bytes encode to 56 characters with no padding.
  ASSERT_EQ(key.size(), 42u);
  EXPECT_EQ(key.substr(0, 2), "Ed");
  // The key id is stored little-endian after the algorithm and printed most significant first.
  std::string id;
  // Walks the id bytes from index 9 down to 2, so the key's last id byte becomes the first two hex
  // digits, to match the id printed at the end of the comment.
  for (int i = 9; i >= 2; --i) id += fmt::format("{:02X}", static_cast<unsigned char>(key[i]));
  EXPECT_EQ(id, m[1].str());
}

TEST(Assets, EveryFileOfThePagesBuildIsServedDecoded) {
  const fs::path dist = TOVANA_PAGES_DIST;
  size_t files = 0;
  for (const auto& e : fs::recursive_directory_iterator(dist)) {
    if (!e.is_regular_file()) continue;
    ++files;
    // Builds the served path from the path relative to the build directory, with forward slashes
    // and a leading slash, e.g. "/assets/x.js".
    const std::string path = "/" + fs::relative(e.path(), dist).generic_string();
    AssetResponse r = serve_page_asset(path);
    ASSERT_EQ(r.status, 200) << path;
    EXPECT_EQ(r.body, readFile(e.path())) << path;
    ASSERT_FALSE(r.headers.empty());
    // Content-Type must be the first header and equal the response's content_type.
    EXPECT_EQ(r.headers[0], (std::pair<std::string, std::string>{"Content-Type", r.content_type}));
    const std::string ext = e.path().extension().string();
    const std::map<std::string, std::string> types = {
        {".html", "text/html"}, {".js", "text/javascript"}, {".css", "text/css"}, {".svg", "image/svg+xml"}};
    if (types.count(ext)) {
      EXPECT_EQ(r.content_type, types.at(ext)) << path;
    }
    const auto policy = std::find_if(r.headers.begin(), r.headers.end(),
                                     [](const auto& h) { return h.first == "Content-Security-Policy"; });
    ASSERT_NE(policy, r.headers.end()) << path;
    // Only index.html carries the page policy with its script hash; every other asset is served
    // with "default-src 'none'".
    EXPECT_EQ(policy->second, path == "/index.html" ? content_security_policy_for(path) : "default-src 'none'")
        << path;
  }
  // Every file of the build was found above, so equal counts leave the embedded table no entry
  // beyond the build's files.
  EXPECT_EQ(files, page_assets().size());
  // Document first, then the icon, the script and the style sheet.
  ASSERT_GE(page_assets().size(), 4u);
  EXPECT_EQ(page_assets()[0].path, "/index.html");
  EXPECT_EQ(page_assets()[1].content_type, "image/svg+xml");
  EXPECT_EQ(page_assets()[2].content_type, "text/javascript");
  EXPECT_EQ(page_assets()[3].content_type, "text/css");
}

TEST(Assets, StartUrlAndUnknownPaths) {
  // The start URL is the one path accepted without a leading slash; "assets/x.js" below is still
  // not found.
  AssetResponse start = serve_page_asset("index.html");
  EXPECT_EQ(start.status, 200);
  EXPECT_EQ(start.body, serve_page_asset("/index.html").body);
  EXPECT_EQ(start.headers.back().first, "Content-Security-Policy");
  EXPECT_EQ(start.headers.back().second, content_security_policy_for("/index.html"));
  // Lookup is an exact, case-sensitive match of the stored path: no slash folding, no dot
  // segments, no trailing slash, no query string and no default document for "/".
  for (const char* missing : {"/", "", "/missing.js", "/INDEX.HTML", "//index.html", "/assets/../index.html",
                              "/index.html/", "/assets", "assets/x.js", "/index.html?x=1", "/x.html"}) {
    AssetResponse r = serve_page_asset(missing);
    EXPECT_EQ(r.status, 404) << missing;
    EXPECT_TRUE(r.body.empty());
    // Not a document of the pages: plain text in which nothing loads or runs.
    EXPECT_EQ(r.content_type, "text/plain; charset=utf-8") << missing;
    EXPECT_EQ(r.headers, (std::vector<std::pair<std::string, std::string>>{
                             {"Content-Type", "text/plain; charset=utf-8"},
                             {"Content-Security-Policy", "default-src 'none'"},
                             {"X-Content-Type-Options", "nosniff"}}))
        << missing;
  }
}

TEST(Assets, MalformedStreamIsRefused) {
  const EmbeddedAsset& a = page_assets()[0];
  std::string out;
  // The intact stream decodes, so each failure below comes from the single change made to it.
  ASSERT_TRUE(brotli_decode(a.data, a.size, a.raw_size, out));
  EXPECT_FALSE(brotli_decode(a.data, a.size - 1, a.raw_size, out));     // truncated
  // Declaring one byte fewer than the stream produces must fail rather than cut the output short.
  EXPECT_FALSE(brotli_decode(a.data, a.size, a.raw_size - 1, out));     // longer than declared
  std::string bad(reinterpret_cast<const char*>(a.data), a.size);
  bad[bad.size() / 2] ^= 0x5a;
  // Flipping one byte in the middle must either make decoding fail or produce a body different
  // from the served page.
  EXPECT_FALSE(brotli_decode(reinterpret_cast<const unsigned char*>(bad.data()), bad.size(), a.raw_size, out) &&
               out == serve_page_asset("/index.html").body);
}
