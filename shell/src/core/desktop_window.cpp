#include "core/desktop_window.h"

#include "core/manifest_assets.h"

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

}  // namespace tovana::shell
