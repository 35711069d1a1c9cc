// Build-time asset embedder: compresses every file of the pages' build with Brotli into a C++
// asset table, computes the script hashes of the content-security policy from the scripts that
// index.html loads, and decodes the 32 x 32 window icon into RGBA.
//   embed_assets <pages-dist-dir> <icon-32x32.png> <output.cpp>
// The output is rewritten only when its text changes, so an unchanged build of the pages does
// not recompile the program.
#include <brotli/encode.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

struct Asset {
  std::string path;  // "/assets/index-x.js"
  std::string type;
  std::string raw;
  std::string packed;
};

[[noreturn]] void fail(const std::string& msg) {
  std::fprintf(stderr, "embed_assets: %s\n", msg.c_str());
  std::exit(1);
}

std::string readAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) fail("cannot read " + p.string());
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string contentType(const std::string& path) {
  static const std::pair<const char*, const char*> types[] = {
      {".html", "text/html"},       {".js", "text/javascript"},   {".mjs", "text/javascript"},
      {".css", "text/css"},         {".svg", "image/svg+xml"},    {".png", "image/png"},
      {".ico", "image/x-icon"},     {".json", "application/json"}, {".woff2", "font/woff2"},
      {".woff", "font/woff"},       {".txt", "text/plain"},       {".webp", "image/webp"},
  };
  std::string ext = fs::path(path).extension().string();
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
  for (const auto& [e, t] : types) {
    if (ext == e) return t;
  }
  return "application/octet-stream";
}

// Document first, then the icon, the scripts, the style sheets, anything else; by path within.
int rank(const std::string& type) {
  if (type == "text/html") return 0;
  if (type == "image/svg+xml") return 1;
  if (type == "text/javascript") return 2;
  if (type == "text/css") return 3;
  return 4;
}

std::string brotli(const std::string& raw, bool text) {
  size_t cap = BrotliEncoderMaxCompressedSize(raw.size());
  if (cap == 0) cap = raw.size() + 1024;
  std::string out(cap, '\0');
  size_t n = out.size();
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW,
                             text ? BROTLI_MODE_TEXT : BROTLI_MODE_GENERIC, raw.size(),
                             reinterpret_cast<const uint8_t*>(raw.data()), &n,
                             reinterpret_cast<uint8_t*>(out.data()))) {
    fail("brotli compression failed");
  }
  out.resize(n);
  return out;
}

std::string sha256Base64(const std::string& data) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
  unsigned char b64[64];
  int n = EVP_EncodeBlock(b64, digest, sizeof digest);
  return std::string(reinterpret_cast<char*>(b64), static_cast<size_t>(n));
}

std::string bytesLiteral(const std::string& bytes) {
  std::string out;
  out.reserve(bytes.size() * 5);
  char buf[8];
  for (size_t i = 0; i < bytes.size(); ++i) {
    std::snprintf(buf, sizeof buf, "%u,", static_cast<unsigned char>(bytes[i]));
    out += buf;
    if (i % 24 == 23) out += '\n';
  }
  return out;
}

std::string cppString(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c >= 0x7f) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\%03o", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

// The external scripts the document loads: src attributes of its script elements.
std::vector<std::string> scriptSources(const std::string& html) {
  std::vector<std::string> out;
  static const std::regex tag(R"(<script\b([^>]*)>)", std::regex::icase);
  static const std::regex src(R"rx(\bsrc\s*=\s*["']([^"']+)["'])rx", std::regex::icase);
  for (auto it = std::sregex_iterator(html.begin(), html.end(), tag); it != std::sregex_iterator(); ++it) {
    std::smatch m;
    std::string attrs = (*it)[1];
    if (std::regex_search(attrs, m, src)) out.push_back(m[1]);
  }
  return out;
}

std::string iconRgba(const std::string& png, int& w, int& h) {
  GError* err = nullptr;
  GdkPixbuf* pb = gdk_pixbuf_new_from_file(png.c_str(), &err);
  if (pb == nullptr) fail("cannot read window icon " + png + ": " + (err ? err->message : "?"));
  GdkPixbuf* rgba = gdk_pixbuf_add_alpha(pb, FALSE, 0, 0, 0);
  g_object_unref(pb);
  w = gdk_pixbuf_get_width(rgba);
  h = gdk_pixbuf_get_height(rgba);
  if (w != 32 || h != 32 || gdk_pixbuf_get_bits_per_sample(rgba) != 8) fail("window icon must be 32 x 32, 8-bit");
  int stride = gdk_pixbuf_get_rowstride(rgba);
  const guchar* px = gdk_pixbuf_read_pixels(rgba);
  std::string out;
  for (int y = 0; y < h; ++y) out.append(reinterpret_cast<const char*>(px + y * stride), static_cast<size_t>(w) * 4);
  g_object_unref(rgba);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) fail("usage: embed_assets <pages-dist-dir> <icon-32x32.png> <output.cpp>");
  const fs::path dist = argv[1];
  if (!fs::is_regular_file(dist / "index.html")) {
    fail(dist.string() + "/index.html is missing: build the pages first (scripts/build does)");
  }

  std::vector<Asset> assets;
  for (const auto& e : fs::recursive_directory_iterator(dist)) {
    if (!e.is_regular_file()) continue;
    Asset a;
    a.path = "/" + fs::relative(e.path(), dist).generic_string();
    a.type = contentType(a.path);
    a.raw = readAll(e.path());
    bool text = a.type.rfind("text/", 0) == 0 || a.type == "image/svg+xml" || a.type == "application/json";
    a.packed = brotli(a.raw, text);
    assets.push_back(std::move(a));
  }
  std::sort(assets.begin(), assets.end(), [](const Asset& x, const Asset& y) {
    int rx = rank(x.type), ry = rank(y.type);
    return rx != ry ? rx < ry : x.path < y.path;
  });

  const Asset* index = nullptr;
  for (const auto& a : assets) {
    if (a.path == "/index.html") index = &a;
  }
  std::vector<std::string> hashes;
  for (std::string src : scriptSources(index->raw)) {
    if (src.rfind("./", 0) == 0) src = src.substr(1);
    if (src.empty() || src[0] != '/') src = "/" + src;
    auto it = std::find_if(assets.begin(), assets.end(), [&](const Asset& a) { return a.path == src; });
    if (it == assets.end()) fail("index.html loads " + src + ", which the pages' build does not contain");
    hashes.push_back("'sha256-" + sha256Base64(it->raw) + "'");
  }

  int iw = 0, ih = 0;
  std::string icon = iconRgba(argv[2], iw, ih);

  std::ostringstream o;
  o << "// Generated by shell/tools/embed_assets from the pages' build. Do not edit.\n"
       "#include \"core/manifest_assets.h\"\n\nnamespace tovana::shell {\nnamespace {\n";
  for (size_t i = 0; i < assets.size(); ++i) {
    o << "const unsigned char asset" << i << "[] = {\n" << bytesLiteral(assets[i].packed) << "};\n";
  }
  o << "const unsigned char icon_rgba[] = {\n" << bytesLiteral(icon) << "};\n";
  o << "const EmbeddedAsset assets[] = {\n";
  for (size_t i = 0; i < assets.size(); ++i) {
    o << "  {" << cppString(assets[i].path) << ", " << cppString(assets[i].type) << ", asset" << i << ", sizeof asset"
      << i << ", " << assets[i].raw.size() << "},\n";
  }
  o << "};\nconst CspHashEntry hashes[] = {\n";
  for (const auto& h : hashes) o << "  {\"/index.html\", " << cppString(h) << "},\n";
  if (hashes.empty()) o << "  {\"\", \"\"},\n";
  o << "};\n}  // namespace\n\n"
    << "std::span<const EmbeddedAsset> page_assets() { return assets; }\n"
    << "std::span<const CspHashEntry> csp_hashes() { return std::span<const CspHashEntry>(hashes, "
    << hashes.size() << "); }\n"
    << "EmbeddedIcon embedded_window_icon() { return {" << iw << ", " << ih << ", icon_rgba, sizeof icon_rgba}; }\n"
    << "\n}  // namespace tovana::shell\n";

  const std::string text = o.str();
  std::error_code ec;
  if (fs::exists(argv[3], ec) && readAll(argv[3]) == text) return 0;
  fs::path tmp = std::string(argv[3]) + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out) fail("cannot write " + tmp.string());
  }
  fs::rename(tmp, argv[3]);
  return 0;
}
