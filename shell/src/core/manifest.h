// The application manifest, fixed at build: product settings, the one window, the pages'
// content-security policy, the bundle, the updater's configuration, the package information and
// the access-control table that decides which bridge commands the window's pages may call.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace tovana::shell {

inline constexpr std::string_view kProductName = "Tovana Desktop";
inline constexpr std::string_view kAppVersion = TOVANA_APP_VERSION;
// Reverse-domain name of the maker; names the per-user data and log folders.
inline constexpr std::string_view kAppIdentifier = TOVANA_APP_IDENTIFIER;
inline constexpr std::string_view kDevUrl = "http://localhost:1420/";
inline constexpr std::string_view kFrontendDist = "../dist";
// The origin the embedded pages are served under (a custom scheme of our own web view layer).
inline constexpr std::string_view kPagesScheme = "tovana";
inline constexpr std::string_view kPagesOrigin = "tovana://localhost";
// The external program started as the local service, installed beside the executable.
inline constexpr std::string_view kExternalBin = "binaries/tovana-local-service";
inline constexpr std::string_view kLocalServiceName = "tovana-local-service";

struct WindowConfig {
  std::string label;
  std::string url;
  std::string title;
  int width = 0;
  int height = 0;
  int min_width = 0;
  int min_height = 0;
  bool center = false;
  bool resizable = true;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  bool decorations = true;
  bool visible = true;
  bool focus = true;
  bool drag_drop_enabled = true;
  bool fullscreen = false;
  bool maximized = false;
  bool transparent = false;
  bool always_on_top = false;
  bool skip_taskbar = false;
  bool incognito = false;
  bool zoom_hotkeys_enabled = false;
  bool use_https_scheme = false;
};

struct PackageInfo {
  std::string name;
  std::string version;
  std::string authors;
  std::string description;
  std::string crate_name;  // the package name
};

struct WindowIcon {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> rgba;  // width * height * 4 bytes, rows top to bottom
};

// One grantable permission: an identifier ("dialog:allow-save") naming the commands it allows.
struct Permission {
  std::string identifier;
  std::vector<std::string> commands;  // full command keys, "plugin:dialog|save"
};
// A named set of permissions or other sets ("core:default", "dialog:default").
struct PermissionSet {
  std::string identifier;
  std::vector<std::string> members;
};
// The permissions a plugin or a core module declares.
struct PermissionManifest {
  std::string name;  // "core", "opener", "shell", "dialog", "updater", "process"
  std::vector<Permission> permissions;
  std::vector<PermissionSet> sets;
};

struct Capability {
  std::string identifier;
  std::vector<std::string> windows;
  bool local = true;  // only the application's own embedded pages
  std::vector<std::string> permissions;
};

// The resolved access-control table: the commands the window may call, plus the URL scope of
// the opener. The application's own commands need no grant.
class PermissionTable {
 public:
  PermissionTable() = default;
  PermissionTable(std::vector<std::string> granted, std::vector<std::string> url_prefixes);

  // True when the window `window` may call `command` (a full key or an application command).
  bool allows(std::string_view window, std::string_view command) const;
  // True when the opener may open `url`: it begins with one of the scope's prefixes.
  bool url_allowed(std::string_view url) const;
  const std::vector<std::string>& granted() const { return granted_; }

 private:
  std::vector<std::string> granted_;  // sorted
  std::vector<std::string> url_prefixes_;
};

bool is_application_command(std::string_view command);

// Expands the capability's permissions through the manifests into the command table. An
// identifier that no manifest declares is an error (a typo would silently drop a grant).
Result<PermissionTable> resolve_permissions(const Capability& capability,
                                            const std::vector<PermissionManifest>& manifests);

struct AppContext {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::string dev_url;
  std::string frontend_dist;
  WindowConfig window;
  std::string csp;
  std::vector<std::string> bundle_icons;
  std::vector<std::string> external_bin;
  nlohmann::json plugins;  // {"updater": {...}}
  PackageInfo package;
  WindowIcon default_window_icon;
  std::vector<PermissionManifest> permission_manifests;
  Capability capability;
  PermissionTable permissions;
};

// The pages' content-security policy as sent (without the per-page hash).
std::string content_security_policy();
// The policy for one served page: for a page with hashes, "script-src" extended with them.
std::string content_security_policy_for(std::string_view page_path);
// The updater plugin's configuration object.
nlohmann::json updater_config();
std::vector<PermissionManifest> permission_manifests();
Capability main_capability();

// Builds the whole context. Fails only on a fault of the build (a grant naming nothing, a
// malformed embedded icon).
Result<AppContext> build_context();

}  // namespace tovana::shell
