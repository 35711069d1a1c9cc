/*
 * Implements the portable checks of the self-updater. parse_update_document reads the JSON
 * document and decodes the running platform's Base64 signature into minisign file text.
 * verify_minisign checks that text over the downloaded bytes with a key from parse_minisign_key
 * and returns the trusted comment. check_package_comment then ties that comment to the offered
 * version, this platform and a version newer than the current one. read_update_package and
 * write_update_package convert between the two programs and the package's little-endian byte
 * layout.
 */
#include "core/updater.h"

#include <sodium.h>

#include <cstring>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <set>

namespace tovana::shell {

namespace {

using nlohmann::json;

// The output is first sized to the text's length, which no decoded result exceeds, then cut to the
// decoded count; with no end pointer, libsodium fails text it cannot consume entirely.
bool base64_decode(std::string_view text, std::string& out) {
  out.assign(text.size(), '\0');
  size_t n = 0;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), nullptr,
                        &n, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0) {
    return false;
  }
  out.resize(n);
  return true;
}

// The lines of a key or signature file: split at line feeds, a carriage return before one
// dropped, a last empty line (after the final line feed) left out.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> out;
  // Example: "a\r\nb\n" gives "a" and "b"; "a\n\nb" keeps the empty middle line; an empty text
  // gives no lines.
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

// At most nine digits keeps the value under one billion, so it cannot overflow; "0" passes but
// "07" fails. parse_version replaces the "bad" text with its own message.
Result<uint64_t> number_part(std::string_view s) {
  if (s.empty() || s.size() > 9) return Error("bad");
  if (s.size() > 1 && s.front() == '0') return Error("bad");
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return Error("bad");
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  return v;
}

bool is_text(const json& j) { return j.is_string(); }

}  // namespace

Result<Version> parse_version(std::string_view text) {
  Version v;
  uint64_t* parts[3] = {&v.major, &v.minor, &v.patch};
  std::string_view rest = text;
  for (int i = 0; i < 3; ++i) {
    size_t dot = rest.find('.');
    std::string_view part = i < 2 ? rest.substr(0, dot) : rest;
    if (i < 2 && dot == std::string_view::npos) return errorf("\"{}\" is not a semver version", text);
    auto n = number_part(part);
    if (!n.ok()) return errorf("\"{}\" is not a semver version", text);
    *parts[i] = *n;
    if (i < 2) rest.remove_prefix(dot + 1);
  }
  return v;
}

Result<bool> is_newer(std::string_view available, std::string_view current) {
  TOVANA_ASSIGN(Version a, parse_version(available));
  TOVANA_ASSIGN(Version c, parse_version(current));
  // The defaulted comparison orders major, then minor, then patch, numerically: "0.10.0" is newer
  // than "0.9.9", and an equal version is not newer.
  return a > c;
}

// Chosen at compile time from predefined macros; it must match a member of the document's
// "platforms" and the platform in the signed trusted comment.
std::string_view update_platform_key() {
#if defined(_WIN32) && defined(__x86_64__)
  return "windows-x86_64";
#elif defined(__x86_64__)
  return "linux-x86_64";
#elif defined(__aarch64__)
  return "linux-aarch64";
#else
  return "linux-unknown";
#endif
}

Result<UpdateDocument> parse_update_document(std::string_view body, std::string_view platform) {
  // Oversized bodies are refused before any parsing.
  if (body.size() > kUpdateDocumentLimit) return Error("The update document is larger than an update json may be.");
  // Duplicate members are refused: the parser alone would keep the last one.
  std::vector<std::set<std::string>> open_objects;
  bool duplicate = false;
  json doc = json::parse(
      body.begin(), body.end(),
      [&](int, json::parse_event_t event, json& parsed) {
        if (event == json::parse_event_t::object_start) open_objects.emplace_back();
        if (event == json::parse_event_t::object_end && !open_objects.empty()) open_objects.pop_back();
        if (event == json::parse_event_t::key && !open_objects.empty() &&
            !open_objects.back().insert(parsed.get<std::string>()).second) {
          duplicate = true;
        }
        return true;
      },
      false);
  if (doc.is_discarded()) return Error("The update document is not valid json.");
  if (duplicate) return Error("The update json repeats a member.");
  if (!doc.is_object()) return Error("The update json is not an object.");

  UpdateDocument out;
  if (!doc.contains("version") || !is_text(doc["version"])) return Error("The update json has no text version.");
  out.version = doc["version"].get<std::string>();
  // The version text must parse here, so the later newer-than and comment checks never fail on its
  // form.
  TOVANA_ASSIGN(Version unused, parse_version(out.version));
  (void)unused;
  for (const char* key : {"notes", "pub_date"}) {
    if (!doc.contains(key) || doc[key].is_null()) continue;
    if (!is_text(doc[key])) return errorf("The update json's {} is not a text.", key);
    (std::strcmp(key, "notes") == 0 ? out.notes : out.pub_date) = doc[key].get<std::string>();
  }
  if (!doc.contains("platforms") || !doc["platforms"].is_object()) {
    return Error("The update json has no platforms object.");
  }
  const json& platforms = doc["platforms"];
  // Only the running platform's entry is read; other platforms' entries are not checked.
  auto it = platforms.find(std::string(platform));
  if (it == platforms.end()) return errorf("The update has no package for the platform {}.", platform);
  const json& entry = *it;
  if (!entry.is_object() || !entry.contains("url") || !is_text(entry["url"]) || !entry.contains("signature") ||
      !is_text(entry["signature"])) {
    return errorf("The update json's platform {} needs a text url and signature.", platform);
  }
  out.url = entry["url"].get<std::string>();
  if (out.url.rfind("https://", 0) != 0 || out.url.size() <= 8) {
    return errorf("The update json's package address for platform {} is not an https address.", platform);
  }
  const std::string sig_b64 = entry["signature"].get<std::string>();
  // The decoded bytes are the whole signature file text that verify_minisign reads later.
  if (sig_b64.empty() || !base64_decode(sig_b64, out.signature)) {
    return Error("The update's signature is not Base64 text.");
  }
  return out;
}

Result<MinisignKey> parse_minisign_key(std::string_view text) {
  auto lines = lines_of(text);
  if (lines.size() != 2 || lines[0].rfind("untrusted comment:", 0) != 0) {
    return Error("The update public key is not a minisign public key.");
  }
  std::string raw;
  // The key line decodes to 42 bytes: algorithm "Ed", then an 8-byte key id at offset 2 and the
  // 32-byte key at offset 10.
  if (!base64_decode(lines[1], raw) || raw.size() != 42 || raw.compare(0, 2, "Ed") != 0) {
    return Error("The update public key is not a minisign public key.");
  }
  MinisignKey k;
  std::memcpy(k.key_id, raw.data() + 2, 8);
  std::memcpy(k.public_key, raw.data() + 10, 32);
  return k;
}

Result<MinisignKey> parse_minisign_key_base64(std::string_view base64_of_file) {
  std::string file;
  if (!base64_decode(base64_of_file, file)) return Error("The update public key is not Base64 text.");
  return parse_minisign_key(file);
}

Result<std::string> verify_minisign(const MinisignKey& key, std::string_view data, std::string_view signature_file) {
  if (sodium_init() < 0) return Error("The signature library could not start.");
  auto lines = lines_of(signature_file);
  constexpr std::string_view kTrusted = "trusted comment: ";
  // Four lines in order: untrusted comment, signature, trusted comment, global signature.
  if (lines.size() != 4 || lines[0].rfind("untrusted comment:", 0) != 0 || lines[2].rfind(kTrusted, 0) != 0) {
    return Error("The update package's signature is not a minisign signature.");
  }
  std::string sig, global;
  // The signature decodes to 74 bytes: 2 for the algorithm, 8 for the key id and 64 for the
  // Ed25519 signature.
  if (!base64_decode(lines[1], sig) || sig.size() != 74 || !base64_decode(lines[3], global) || global.size() != 64) {
    return Error("The update package's signature is not a minisign signature.");
  }
  // "ED" signs a hash of the data, "Ed" the data itself; any other pair is refused before the key
  // id is compared.
  const bool prehashed = sig.compare(0, 2, "ED") == 0;
  if (!prehashed && sig.compare(0, 2, "Ed") != 0) {
    return Error("The update package's signature uses an unknown algorithm.");
  }
  // A wrong key is reported apart from altered bytes.
  if (std::memcmp(sig.data() + 2, key.key_id, 8) != 0) {
    return Error("The update package's signature was made with another key than the update public key.");
  }
  const auto* signature = reinterpret_cast<const unsigned char*>(sig.data() + 10);
  int rc;
  if (prehashed) {
    // The prehashed form is checked over the unkeyed 64-byte BLAKE2b digest of the whole data.
    unsigned char digest[crypto_generichash_BYTES_MAX];
    crypto_generichash(digest, sizeof digest, reinterpret_cast<const unsigned char*>(data.data()), data.size(),
                       nullptr, 0);
    rc = crypto_sign_verify_detached(signature, digest, sizeof digest, key.public_key);
  } else {
    rc = crypto_sign_verify_detached(signature, reinterpret_cast<const unsigned char*>(data.data()), data.size(),
                                     key.public_key);
  }
  if (rc != 0) return Error("The update package's signature does not verify: the package was changed.");
  // The global signature covers the 64 signature bytes followed by the comment without its prefix,
  // so an edited comment fails even when the data verified.
  std::string signed_comment(sig.data() + 10, 64);
  signed_comment.append(lines[2].substr(kTrusted.size()));
  if (crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(global.data()),
                                  reinterpret_cast<const unsigned char*>(signed_comment.data()),
                                  signed_comment.size(), key.public_key) != 0) {
    return Error("The update package's signature does not verify: its trusted comment was changed.");
  }
  return std::string(lines[2].substr(kTrusted.size()));
}

// Version "0.5.0" on "linux-x86_64" gives "tovana-desktop 0.5.0 linux-x86_64", the form
// check_package_comment accepts.
std::string package_trusted_comment(std::string_view version, std::string_view platform) {
  return fmt::format("{} {} {}", kDesktopProgramName, version, platform);
}

Status check_package_comment(std::string_view comment, std::string_view offered, std::string_view platform,
                             std::string_view current) {
  // Exactly three fields with single spaces: the name, a version, a platform key.
  const size_t first = comment.find(' ');
  const size_t second = first == std::string_view::npos ? first : comment.find(' ', first + 1);
  // For "tovana-desktop 0.5.0 linux-x86_64", first is 14 and second is 20, so the version is 5
  // characters from 15. A third space, an empty platform or a doubled space, which makes the
  // version empty, all fail.
  const bool form = second != std::string_view::npos && comment.substr(0, first) == kDesktopProgramName &&
                    comment.find(' ', second + 1) == std::string_view::npos && second + 1 < comment.size() &&
                    parse_version(comment.substr(first + 1, second - first - 1)).ok();
  if (!form) return Error("The update package's signature does not name a Tovana Desktop release.");
  const std::string_view version = comment.substr(first + 1, second - first - 1);
  // Platform, then version, then newness, so the error names the first mismatch.
  if (comment.substr(second + 1) != platform) {
    return errorf("The update package's signature is for another platform than {}.", platform);
  }
  if (version != offered) {
    return errorf("The update package's signature is for version {}, not the offered {}.", version, offered);
  }
  // Checked against the signed version too, so an older signed package is refused whatever
  // document download_verified is given.
  TOVANA_ASSIGN(bool newer, is_newer(version, current));
  if (!newer) return errorf("The update package's signature is for version {}, not newer than {}.", version, current);
  return {};
}

namespace {

constexpr std::string_view kPackageMagic = "TOVPKG1\n";

template <typename T>
bool take(std::string_view& in, T& out) {
  if (in.size() < sizeof(T)) return false;
  out = 0;
  // Assembles sizeof(T) bytes low byte first and consumes them; bytes 02 00 00 00 as uint32_t give
  // 2. Too few bytes return false and leave `in` as it was.
  for (size_t i = 0; i < sizeof(T); ++i) out |= static_cast<T>(static_cast<uint8_t>(in[i])) << (8 * i);
  in.remove_prefix(sizeof(T));
  return true;
}

template <typename T>
void put(std::string& out, T v) {
  for (size_t i = 0; i < sizeof(T); ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

}  // namespace

Result<std::vector<PackageEntry>> read_update_package(std::string_view in) {
  const Error bad("Tovana could not install the update: the package is not a Tovana update package.");
  if (in.substr(0, kPackageMagic.size()) != kPackageMagic) return bad;
  in.remove_prefix(kPackageMagic.size());
  uint32_t count = 0;
  // With names limited to the two programs and the second unlike the first, each program appears
  // exactly once, in either order.
  if (!take(in, count) || count != 2) return bad;
  std::vector<PackageEntry> out;
  for (uint32_t i = 0; i < count; ++i) {
    uint16_t name_len = 0;
    if (!take(in, name_len) || in.size() < name_len) return bad;
    PackageEntry e{std::string(in.substr(0, name_len)), {}};
    in.remove_prefix(name_len);
    uint64_t size = 0;
    // Every declared length is compared with what remains before bytes are taken, so a length past
    // the end is refused.
    if (!take(in, size) || in.size() < size) return bad;
    e.bytes = in.substr(0, size);
    in.remove_prefix(size);
    if (e.name != kPackagePrograms[0] && e.name != kPackagePrograms[1]) return bad;
    if (!out.empty() && out.front().name == e.name) return bad;
    if (e.bytes.empty()) return bad;
    out.push_back(e);
  }
  if (!in.empty()) return bad;
  return out;
}

// Writes the entries as given, in their order; the names and count are checked only when
// read_update_package reads the result.
std::string write_update_package(const std::vector<PackageEntry>& entries) {
  std::string out(kPackageMagic);
  put(out, static_cast<uint32_t>(entries.size()));
  for (const auto& e : entries) {
    put(out, static_cast<uint16_t>(e.name.size()));
    out += e.name;
    put(out, static_cast<uint64_t>(e.bytes.size()));
    out += e.bytes;
  }
  return out;
}

}  // namespace tovana::shell
