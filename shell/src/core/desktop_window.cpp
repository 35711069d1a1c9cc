/*
 * Builds what each platform's web window is assembled from: the window spec taken from the
 * manifest's window settings, the answers for page requests from embedded assets, a command runner
 * around command_handler, and the event handlers. The handlers hold references to the bridge,
 * context and opener, so those must outlive the window, while the app handle is captured by value.
 * Both the restart and the exit callbacks given to the plugins stop the local service and wait for
 * it before they restart the process or close the window.
 */
#include "core/desktop_window.h"

#include "core/commands.h"
#include "core/manifest_assets.h"
#include "core/plugins.h"
#include "core/supervisor.h"

namespace tovana::shell {

platform::WebWindowSpec window_spec(const AppContext& ctx, std::string origin, std::string bridge_script) {
  platform::WebWindowSpec spec;
  spec.title = ctx.window.title;
  spec.dialog_title = "Tovana";
  spec.width = ctx.window.width;
  spec.height = ctx.window.height;
  spec.min_width = ctx.window.min_width;
  spec.min_height = ctx.window.min_height;
  spec.center = ctx.window.center;
  spec.icon_width = ctx.default_window_icon.width;
  spec.icon_height = ctx.default_window_icon.height;
  spec.icon_rgba = ctx.default_window_icon.rgba;
  spec.start_url = origin + "/" + ctx.window.url;
  spec.origin = std::move(origin);
  spec.bridge_script = std::move(bridge_script);
  spec.handler_name = "tovana";
  return spec;
}

platform::SchemeAnswer serve_pages(const std::string& path) {
  AssetResponse r = serve_page_asset(path);
  return {r.status, std::move(r.headers), std::move(r.content_type), std::move(r.body)};
}

AppCommandRunner app_command_runner(const AppHandle& app) {
  // An unknown name stays nullopt so that the bridge answers it itself; any other reply is
  // converted field by field.
  return [app](std::string_view name, std::string_view args) -> std::optional<AppCommandReply> {
    auto r = command_handler(app, name, args);
    if (!r) return std::nullopt;
    return AppCommandReply{r->ok, std::move(r->text)};
  };
}

platform::WebWindowHandlers window_handlers(PageBridge& bridge, const AppContext& ctx, platform::Opener& opener,
                                            const AppHandle& app) {
  platform::WebWindowHandlers handlers;
  handlers.serve = serve_pages;
  handlers.message = [&bridge](std::string message, bool trusted, std::function<void(std::string)> reply) {
    bridge.handle(message, trusted, std::move(reply));
  };
  handlers.document_loaded = [&bridge]() { bridge.document_loaded(); };
  handlers.external_url = [&ctx, &opener](const std::string& url) {
    // A URL outside the permission table's prefixes is dropped without a reply, and the opener's
    // result is discarded.
    if (ctx.permissions.url_allowed(url)) (void)opener.open_url(url);
  };
  handlers.destroyed = [app]() { on_window_destroyed(*app, WindowEvent::destroyed); };
  return handlers;
}

void register_window_commands(PageBridge& bridge, platform::Dialogs& dialogs, platform::Opener& opener,
                              const AppContext& ctx, const AppHandle& app, platform::WebWindow& window,
                              platform::ProcessControl& process, int& exit_code) {
  register_plugin_commands(bridge, PluginDeps{
                                       dialogs,
                                       opener,
                                       ctx.permissions,
                                       [&window]() { return window.inner_size(); },
                                       [app, &process]() {
                                         stop_local_service_and_wait(*app);
                                         return process.restart();
                                       },
                                       [app, &window, &exit_code](int code) {
                                         // The code is stored before the service is stopped and
                                         // the window is closed, so it is already set when the
                                         // window goes.
                                         exit_code = code;
                                         stop_local_service_and_wait(*app);
                                         window.close();
                                       },
                                   });
}

}  // namespace tovana::shell
