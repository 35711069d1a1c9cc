/*
 * Builds the program's fixed configuration: the content security policy, the permission manifests
 * of the core modules and plugins, the main window's capability, and the AppContext that gathers
 * them. resolve_permissions expands the capability's identifiers through the manifests' sets into
 * a list of command names. PermissionTable sorts and deduplicates that list, then answers whether
 * the main window may run a command and whether a URL may be opened outside the program.
 * build_context fails when the embedded icon has the wrong shape or when the capability names a
 * permission that no manifest defines.
 */
#include "core/manifest.h"

#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "core/manifest_assets.h"

namespace tovana::shell {

namespace {

// Hosts used by the bridge and by asset requests, listed under connect-src and img-src.
constexpr std::string_view kBridgeHost = "http://ipc.localhost";
constexpr std::string_view kAssetHost = "http://asset.localhost";

struct Directive {
  std::string_view name;
  std::vector<std::string_view> sources;
};

// Only script-src takes the per-page hash sources, which join_policy adds after its fixed sources.
std::vector<Directive> policy_directives() {
  return {
      {"default-src", {"'self'"}},
      {"connect-src", {"ipc:", kBridgeHost, "http://127.0.0.1:*", "http://localhost:*", "https:"}},
      {"img-src", {"'self'", "asset:", kAssetHost, "data:"}},
      {"style-src", {"'self'", "'unsafe-inline'"}},
      {"font-src", {"'self'", "data:"}},
      {"script-src", {"'self'"}},
  };
}

// Each directive is written as its name followed by space-separated sources, with "; " between
// directives, e.g. "default-src 'self'; connect-src ipc: ...".
std::string join_policy(const std::vector<Directive>& ds, const std::vector<std::string>& extra_script) {
  std::string out;
  for (const auto& d : ds) {
    if (!out.empty()) out += "; ";
    out += d.name;
    for (auto s : d.sources) {
      out += ' ';
      out += s;
    }
    if (d.name == "script-src") {
      for (const auto& s : extra_script) {
        out += ' ';
        out += s;
      }
    }
  }
  return out;
}

// "allow-inner-size" permission for "plugin:window|inner_size".
Permission allow(std::string_view prefix, std::string_view module, std::string_view command) {
  std::string id(command);
  // Commands use underscores and identifiers use hyphens: prefix "core:window:", module "window"
  // and "inner_size" give identifier "core:window:allow-inner-size", which grants
  // "plugin:window|inner_size".
  std::replace(id.begin(), id.end(), '_', '-');
  return {fmt::format("{}allow-{}", prefix, id), {fmt::format("plugin:{}|{}", module, command)}};
}

// A core module: its commands, of which `defaults` form "core:<module>:default".
PermissionManifest core_module(std::string_view module, const std::vector<std::string_view>& commands,
                               const std::vector<std::string_view>& defaults) {
  // A core module's manifest is named "core:<module>" and always gets a default set, even when
  // `defaults` is empty, unlike plugin below.
  PermissionManifest m{fmt::format("core:{}", module), {}, {}};
  const std::string prefix = fmt::format("core:{}:", module);
  for (auto c : commands) m.permissions.push_back(allow(prefix, module, c));
  PermissionSet def{prefix + "default", {}};
  // Calling allow() again just for the identifier keeps each set member spelled exactly like the
  // permission it names.
  for (auto c : defaults) def.members.push_back(allow(prefix, module, c).identifier);
  m.sets.push_back(std::move(def));
  return m;
}

PermissionManifest plugin(std::string_view name, const std::vector<std::string_view>& commands,
                          const std::vector<std::string_view>& defaults) {
  PermissionManifest m{std::string(name), {}, {}};
  const std::string prefix = fmt::format("{}:", name);
  for (auto c : commands) m.permissions.push_back(allow(prefix, name, c));
  // A plugin gets a default set only when it lists defaults, so "shell:default" and
  // "process:default" do not exist and a capability that named them would fail to resolve.
  if (!defaults.empty()) {
    PermissionSet def{prefix + "default", {}};
    for (auto c : defaults) def.members.push_back(allow(prefix, name, c).identifier);
    m.sets.push_back(std::move(def));
  }
  return m;
}

// URL prefixes the opener may pass on; url_allowed compares them case-sensitively against the
// start of the URL.
const std::vector<std::string>& opener_url_scope() {
  static const std::vector<std::string> s = {"mailto:", "tel:", "http://", "https://"};
  return s;
}

}  // namespace

bool is_application_command(std::string_view command) {
  return command == "desktop_runtime" || command == "save_xlsx" || command == "restart_local_service";
}

PermissionTable::PermissionTable(std::vector<std::string> granted, std::vector<std::string> url_prefixes)
    : granted_(std::move(granted)), url_prefixes_(std::move(url_prefixes)) {
  // Sorting lets allows() use binary_search, and unique drops commands that were granted more than
  // once.
  std::sort(granted_.begin(), granted_.end());
  granted_.erase(std::unique(granted_.begin(), granted_.end()), granted_.end());
}

bool PermissionTable::allows(std::string_view window, std::string_view command) const {
  if (window != "main") return false;
  // The program's own three commands need no entry in the granted list; every other command does.
  // Any window label other than "main" is refused before either check.
  if (is_application_command(command)) return true;
  return std::binary_search(granted_.begin(), granted_.end(), command);
}

bool PermissionTable::url_allowed(std::string_view url) const {
  return std::any_of(url_prefixes_.begin(), url_prefixes_.end(),
                     [&](const std::string& p) { return url.substr(0, p.size()) == p; });
}

std::vector<PermissionManifest> permission_manifests() {
  std::vector<PermissionManifest> ms;
  ms.push_back(core_module("path",
                           {"resolve_directory", "resolve", "normalize", "join", "dirname", "extname", "basename",
                            "is_absolute"},
                           {"resolve_directory", "resolve", "normalize", "join", "dirname", "extname", "basename",
                            "is_absolute"}));
  ms.push_back(core_module("event", {"listen", "unlisten", "emit", "emit_to"}, {"listen", "unlisten", "emit", "emit_to"}));
  // Only the read-only queries and internal_toggle_maximize are defaults; the other window
  // permissions exist, but main_capability grants none of them.
  ms.push_back(core_module(
      "window",
      {"inner_size", "outer_size", "inner_position", "outer_position", "scale_factor", "is_maximized",
       "is_minimized", "is_fullscreen", "is_focused", "is_visible", "is_resizable", "title", "internal_toggle_maximize",
       "set_size", "set_min_size", "set_position", "set_title", "close", "destroy", "create", "maximize", "minimize",
       "set_fullscreen", "set_always_on_top", "hide", "show"},
      {"inner_size", "outer_size", "inner_position", "outer_position", "scale_factor", "is_maximized",
       "is_minimized", "is_fullscreen", "is_focused", "is_visible", "is_resizable", "title",
       "internal_toggle_maximize"}));
  ms.push_back(core_module("webview",
                           {"get_all_webviews", "webview_position", "webview_size", "create_webview",
                            "create_webview_window", "set_webview_size", "set_webview_position", "webview_close"},
                           {"get_all_webviews", "webview_position", "webview_size"}));
  ms.push_back(core_module("app",
                           {"version", "name", "identifier", "app_show", "app_hide", "set_app_theme",
                            "fetch_data_store_identifiers", "remove_data_store", "set_dock_visibility"},
                           {"version", "name", "identifier"}));
  ms.push_back(core_module("image", {"new", "from_bytes", "from_path", "rgba", "size"},
                           {"new", "from_bytes", "from_path", "rgba", "size"}));
  ms.push_back(core_module("resources", {"close"}, {"close"}));
  ms.push_back(core_module("menu", {"new", "append", "prepend", "insert", "remove", "items", "get", "popup"},
                           {"new", "append", "prepend", "insert", "remove", "items", "get", "popup"}));
  ms.push_back(core_module("tray", {"new", "get_by_id", "remove_by_id", "set_icon", "set_menu", "set_tooltip"},
                           {"new", "get_by_id", "remove_by_id", "set_icon", "set_menu", "set_tooltip"}));
  // The core's own default: the nine modules' defaults.
  PermissionManifest core{"core", {}, {{"core:default", {}}}};
  for (const auto& m : ms) core.sets[0].members.push_back(m.name + ":default");
  ms.push_back(std::move(core));

  ms.push_back(plugin("opener", {"open_url", "reveal_item_in_dir", "open_path"}, {"open_url", "reveal_item_in_dir"}));
  ms.push_back(plugin("shell", {"spawn", "execute", "kill", "stdin_write", "open"}, {}));
  // ask and confirm are outside dialog's default set; main_capability adds confirm but not ask.
  ms.push_back(plugin("dialog", {"message", "save", "open", "ask", "confirm"}, {"message", "save", "open"}));
  ms.push_back(plugin("updater", {"check", "download", "install", "download_and_install", "rollback_notice"},
                      {"check", "download", "install", "download_and_install", "rollback_notice"}));
  ms.push_back(plugin("process", {"exit", "restart"}, {}));
  return ms;
}

// Grants core's default plus the dialog, opener and updater defaults, and adds confirm, exit and
// restart; shell gets no grant at all.
Capability main_capability() {
  return {"default",
          {"main"},
          true,
          {"core:default", "dialog:default", "dialog:allow-confirm", "opener:default", "process:allow-exit",
           "process:allow-restart", "updater:default"}};
}

Result<PermissionTable> resolve_permissions(const Capability& capability,
                                            const std::vector<PermissionManifest>& manifests) {
  std::vector<std::string> commands;
  std::set<std::string> seen;
  // Depth-first expansion; `seen` also stops a set that names itself.
  std::vector<std::string> stack(capability.permissions.rbegin(), capability.permissions.rend());
  while (!stack.empty()) {
    std::string id = std::move(stack.back());
    stack.pop_back();
    // An identifier met again is skipped, so a permission reached through two sets adds its
    // commands only once.
    if (!seen.insert(id).second) continue;
    bool found = false;
    // One identifier may match both a permission and a set, or entries in several manifests; every
    // match contributes.
    for (const auto& m : manifests) {
      for (const auto& p : m.permissions) {
        if (p.identifier == id) {
          commands.insert(commands.end(), p.commands.begin(), p.commands.end());
          found = true;
        }
      }
      for (const auto& s : m.sets) {
        if (s.identifier == id) {
          stack.insert(stack.end(), s.members.rbegin(), s.members.rend());
          found = true;
        }
      }
    }
    // A single undefined identifier fails the whole resolution, so no table is ever built from
    // part of a capability.
    if (!found) return errorf("capability {} grants unknown permission {}", capability.identifier, id);
  }
  return PermissionTable(std::move(commands), opener_url_scope());
}

// The window-wide policy has no hashes; the per-page variant adds the sources that csp_hashes
// lists for exactly that page path.
std::string content_security_policy() { return join_policy(policy_directives(), {}); }

std::string content_security_policy_for(std::string_view page_path) {
  std::vector<std::string> extra;
  for (const auto& h : csp_hashes()) {
    if (h.page == page_path) extra.emplace_back(h.source);
  }
  return join_policy(policy_directives(), extra);
}

// The feed URL is formatted from TOVANA_UPDATE_HOST, and the public key and the Windows passive
// install mode are sent with it.
nlohmann::json updater_config() {
  return {
      {"endpoints", {fmt::format("https://{}/downloads/tovana/update/latest.json", TOVANA_UPDATE_HOST)}},
      {"pubkey", TOVANA_UPDATE_PUBKEY},
      {"windows", {{"installMode", "passive"}}},
  };
}

Result<AppContext> build_context() {
  AppContext c;
  c.product_name = std::string(kProductName);
  c.version = std::string(kAppVersion);
  c.identifier = std::string(kAppIdentifier);
  c.dev_url = std::string(kDevUrl);
  c.frontend_dist = std::string(kFrontendDist);

  WindowConfig& w = c.window;
  w.label = "main";
  w.url = "index.html";
  w.title = "Tovana Desktop";
  w.width = 1180;
  w.height = 760;
  w.min_width = 760;
  w.min_height = 600;
  w.center = true;

  c.csp = content_security_policy();
  c.bundle_icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns",
                    "icons/icon.ico"};
  c.external_bin = {std::string(kExternalBin)};
  c.plugins = {{"updater", updater_config()}};
  c.package = {"Tovana Desktop", std::string(kAppVersion), "Quenmarro Ltd.",
               "Free local election operations workspace for Tovana", "tovana-desktop"};

  EmbeddedIcon icon = embedded_window_icon();
  // 32 × 32 pixels × 4 bytes of RGBA is 4096 bytes; any other shape returns an error instead of
  // copying the buffer.
  if (icon.width != 32 || icon.height != 32 || icon.size != 32u * 32u * 4u) {
    return Error("the embedded window icon is not a 32 x 32 RGBA image");
  }
  c.default_window_icon = {icon.width, icon.height, std::vector<uint8_t>(icon.rgba, icon.rgba + icon.size)};

  c.permission_manifests = permission_manifests();
  c.capability = main_capability();
  TOVANA_ASSIGN(c.permissions, resolve_permissions(c.capability, c.permission_manifests));
  return c;
}

}  // namespace tovana::shell
