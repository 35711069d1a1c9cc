// The self-updater's portable half: the update document, the three-number version comparison,
// minisign signatures (Ed25519 through libsodium) and the update package.
//
// The update document (JSON, at most 64 KiB):
//   {"version": "0.5.0", "notes": "...", "pub_date": "2026-12-01T10:00:00Z",
//    "platforms": {"linux-x86_64": {"url": "https://...", "signature": "<Base64 of the .minisig file>"}}}
// "version" and "platforms" are required; "notes" and "pub_date" may be absent or null. Every
// present member must have its type, a member may appear once, and the running platform's entry
// must be there with an https "url" and a non-empty "signature". Other members are ignored.
//
// The update package is a small format of our own rather than a general archive: it holds exactly
// the two programs and nothing else, so there are no paths, links, owners or directories to read
// and nothing to guard against; the signature covers the whole file. Layout (integers little-endian):
//   magic   8 bytes  "TOVPKG1\n"
//   count   u32      2
//   count times:
//     name_len u16, name (one of "tovana-desktop", "tovana-local-service", each exactly once),
//     size     u64, size bytes of the program
//   nothing after the last entry.
// scripts/release makes one of a build, with its signature and document; write_update_package
// makes one in memory.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "platform/updates.h"

namespace tovana::shell {

inline constexpr std::string_view kUpdatePath = "/downloads/tovana/update/latest.json";
inline constexpr size_t kUpdateDocumentLimit = 64 * 1024;
inline constexpr uint64_t kUpdatePackageLimit = 512ull * 1024 * 1024;
inline constexpr std::string_view kDesktopProgramName = "tovana-desktop";
// The programs of a package, the desktop program first.
inline constexpr std::array<std::string_view, 2> kPackagePrograms = {kDesktopProgramName, "tovana-local-service"};

struct Version {
  uint64_t major = 0, minor = 0, patch = 0;
  auto operator<=>(const Version&) const = default;
};

// "MAJOR.MINOR.PATCH", each a decimal number without a sign or leading zeros.
Result<Version> parse_version(std::string_view text);

struct UpdateDocument {
  std::string version;
  std::string notes;     // empty when absent
  std::string pub_date;  // empty when absent
  std::string url;       // the running platform's package address
  std::string signature; // its minisign signature file, decoded from Base64
};

// The platform key of this build, such as "linux-x86_64".
std::string_view update_platform_key();

Result<UpdateDocument> parse_update_document(std::string_view body, std::string_view platform);

// True when `available` is newer than `current` by the three-number comparison; an error when
// either is not a version.
Result<bool> is_newer(std::string_view available, std::string_view current);

// A minisign public key: its key id and Ed25519 key.
struct MinisignKey {
  uint8_t key_id[8];
  uint8_t public_key[32];
};

// Reads the two-line public key file ("untrusted comment: ..." and the key line), or its Base64
// form as the manifest carries it.
Result<MinisignKey> parse_minisign_key(std::string_view text);
Result<MinisignKey> parse_minisign_key_base64(std::string_view base64_of_file);

// Checks a minisign signature file over `data`: the algorithm ("Ed" plain or "ED" over the
// BLAKE2b-512 hash), the key id, the signature, and the global signature over the signature and
// the trusted comment. Gives the trusted comment, which only the key's holder could have written.
// Every refusal's text names the signature.
Result<std::string> verify_minisign(const MinisignKey& key, std::string_view data, std::string_view signature_file);

// The trusted comment of an update package's signature: "tovana-desktop <version> <platform>".
// The document that offers a package is not signed; this comment is what binds the signed bytes to
// one release of one platform, so that an old signed package cannot be offered as a new one.
std::string package_trusted_comment(std::string_view version, std::string_view platform);

// Refuses (naming the signature) a trusted comment that is not exactly that form, names another
// version than `offered` or another platform than `platform`, or a version not newer than
// `current`.
Status check_package_comment(std::string_view comment, std::string_view offered, std::string_view platform,
                             std::string_view current);

using platform::PackageEntry;

// The two programs of a package, in the package's order.
Result<std::vector<PackageEntry>> read_update_package(std::string_view package);
std::string write_update_package(const std::vector<PackageEntry>& entries);

}  // namespace tovana::shell
